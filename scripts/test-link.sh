#!/usr/bin/env bash
# Homes linked through a real NATS JetStream server (nats-server from Debian,
# started here on 127.0.0.1 with a free port, one server per case), each home a
# scratch ZET_HOME with its own `lumo link run`. Every case checks that each
# message a sender was told is queued lands in the receiver's spool exactly
# once, and prints "ok   <case>: <figures>" or "FAIL <case>: <why>":
#   both-ways       a→b, b→a, one message from c to a and b, lumo ring across homes
#   receipts        lumo status says stored, and undeliverable with the reason;
#                   then delivered once the receiver was shown the message, and
#                   acknowledged once it acknowledged it or answered it; send
#                   --wait-read across homes
#   kill-9          b's link killed -9 while a sends 300, then started again
#   paused          b's link stopped (SIGSTOP) three times while a's link
#                   publishes 3,000 at once, then continued: it goes on, and
#                   stores all 9,100 once
#   server-restart  the server stopped (TERM) while a sends 300, then started again
#   offline         1,000 queued while b's link is stopped, then drained, then
#                   read (a told of each); a home that never ran its link gets
#                   what was sent before, kept in the stream a's link made for it
#   duplicates      the same message published twice, and delivered twice
#   cluster         three servers, R3 streams: b's link's server and then the
#                   leader of b's stream killed -9 while a's mail flows to b
#   server-rebuilt  the server rebuilt with an empty store while 300 wait for b's
#                   stopped link: a's link publishes them again, each stored once
#   broken-perch    a perch whose spool cannot be written beside a healthy one: the
#                   healthy one's mail stored at once, the broken one's refused
#                   with the reason after a bounded number of tries
#   sender-unlisted b may not make a's stream: its receipts to a still go out
#   one-name        a second home linked under the name b while b's link runs: refused;
#                   of two links of one name started together, exactly one runs
#   wrong-password  lumo link run gives up at once, naming the authorization failure
#   replicas        --replicas 3 on a single server: lumo link run refuses it at once
#   foreign-home    a user that may not read b's subjects: refused, b's mail untouched
#   admin-made      on a current nats-server, homes whose streams and consumers an
#                   administrator made (lumo link prepare): one home cannot read,
#                   source or mirror another's mail, nor publish as another; a
#                   home added without changing the others' permissions
#   shared-stream   a server still holding the one stream of every home: used as it is
#   stranger-stream a stream named for b holding other subjects: b's link refuses it
#   netns           (root only) b in its own network namespace, its veth cut mid-stream;
#                   20 more sent while it is down arrive once it is up
# The binary is $LUMO_BIN (default build/release/lumo). Exits 1 when a case failed.
#   scripts/test-link.sh             every case
#   scripts/test-link.sh CASE...     only those
#   scripts/test-link.sh --windows [CASE...]
#       the same cases with some homes of each (its `windows_homes`) run by the
#       Windows build in $LUMO_WINDOWS_DIR (default build/windows) under wine,
#       their mail crossing to and from homes of the Linux build: every
#       program of such a home (senders, readers, its link) is a Windows one.
#       A POSIX signal ends a wine program at once, so such a link is asked to
#       stop with a Ctrl-C on its console (tests/run_until_asked.exe), and
#       killed by SIGKILL to its lumo-link.exe.
set -euo pipefail
cd "$(dirname "$0")/.."

windows=0
if [ "${1:-}" = --windows ]; then
  windows=1
  shift
fi
lumo=${LUMO_BIN:-build/release/lumo}
case $lumo in /*) ;; *) lumo=$PWD/$lumo ;; esac
if [ ! -x "$lumo" ]; then
  if [ -n "${LUMO_BIN:-}" ]; then
    echo "LUMO_BIN=$LUMO_BIN is not an executable" >&2
    exit 1
  fi
  scripts/build.sh
fi

find_nats() {
  command -v nats-server 2>/dev/null || { [ -x /usr/sbin/nats-server ] && echo /usr/sbin/nats-server; } || true
}
nats=$(find_nats)
if [ -z "$nats" ] || ! command -v sqlite3 >/dev/null; then
  scripts/setup.sh nats-server sqlite3 # as root it installs them; otherwise it says what to run
  nats=$(find_nats)
  [ -n "$nats" ] || { echo "nats-server is still missing" >&2; exit 1; }
fi

if [ "$windows" = 1 ]; then
  win_dir=$(realpath -m "${LUMO_WINDOWS_DIR:-build/windows}")
  wine=/usr/lib/wine/wine64
  win_lumo=$win_dir/lumo.exe
  win_asked=$win_dir/tests/run_until_asked.exe
  for need in "$wine" "$win_lumo" "$win_dir/lumo-link.exe" "$win_asked"; do
    [ -f "$need" ] || { echo "--windows needs $need (scripts/test-windows.sh builds it)" >&2; exit 1; }
  done
  export WINEPREFIX=${WINEPREFIX:-$win_dir/wine}
  export WINEDEBUG=${WINEDEBUG:--all}
  export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
fi

unset LUMO
umask 077
started_ms=$(date +%s%3N)
scratch=$(mktemp -d)
mkdir -p "$scratch/pids"
case_pid=

# Every process a case starts is recorded as $scratch/pids/<pid> until it is
# reaped, so that whatever way the script ends, it ends them too.
track() { : >"$scratch/pids/$1"; }
untrack() { rm -f "$scratch/pids/$1"; }
end_tracked() {
  local file pid
  if [ "$windows" = 1 ]; then end_windows_programs "Z:$scratch/"; fi
  for file in "$scratch"/pids/*; do
    [ -e "$file" ] || continue
    pid=${file##*/}
    pkill -KILL -P "$pid" 2>/dev/null || true
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    rm -f "$file"
  done
}
# The wine programs (links, their helpers) of homes whose ZET_HOME begins
# with PREFIX: wine starts a program as no child of the one that started it.
windows_programs() {
  local pid
  for pid in $(pgrep -f '\.exe( |$)' || true); do
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -q "^ZET_HOME=$1" && echo "$pid"
  done
  return 0
}
end_windows_programs() {
  local pid
  for pid in $(windows_programs "$1"); do kill -KILL "$pid" 2>/dev/null || true; done
}

# The network namespace and veth pair a case made, named in files of its directory.
end_namespaces() {
  if [ -f "$1/.wineprefix" ]; then
    WINEPREFIX=$(cat "$1/.wineprefix") /usr/lib/wine/wineserver -k 2>/dev/null || true
    rm -f "$1/.wineprefix"
  fi
  if [ -f "$1/.veth" ]; then ip link delete "$(cat "$1/.veth")" 2>/dev/null || true; rm -f "$1/.veth"; fi
  if [ -f "$1/.netns" ]; then ip netns delete "$(cat "$1/.netns")" 2>/dev/null || true; rm -f "$1/.netns"; fi
}
cleanup() {
  if [ -n "$case_pid" ]; then
    kill -TERM "$case_pid" 2>/dev/null || true
    wait "$case_pid" 2>/dev/null || true
  fi
  end_tracked
  local dir
  for dir in "$scratch"/*/; do end_namespaces "$dir"; done
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

now_ms() { date +%s%3N; }
# Seconds since START_MS, with one decimal.
seconds_since() { local ms=$(($(now_ms) - $1)); printf '%d.%d' $((ms / 1000)) $((ms % 1000 / 100)); }

# ---------------------------------------------------------------- the cases' tools
# Within a case (a subshell): $case_dir holds the server's files, the homes
# ($case_dir/<home>) and the logs; $server_url is what the homes link to.

result() { echo "$1" | tee "$case_dir/.result"; }
pass() { result "ok   $case_name: $*"; }
# Fails the case with a reason, showing the ends of its logs.
fail() {
  result "FAIL $case_name: $*"
  local log
  for log in "$case_dir"/*.log; do
    [ -s "$log" ] || continue
    echo "  --- ${log##*/} (last lines)" >&2
    tail -n 8 "$log" | sed 's/^/  /' >&2
  done
  exit 1
}

# until_true SECONDS COMMAND...: true once COMMAND succeeds, false when time runs out.
until_true() {
  local deadline=$(($(now_ms) + $1 * 1000))
  shift
  until "$@"; do
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# The users of the case's server ($case_dir/users.conf, written once per
# case): a, b and c, each allowed to publish only as its own home, to make
# any of the three homes' streams, and to read only its own stream through
# its own consumer and inbox prefix. A case that sets $shared_stream also
# lets each use the one stream "LUMO" of every home's mail.
server_users() {
  [ ! -f "$case_dir/users.conf" ] || return 0
  mkdir -p "$case_dir/secrets"
  {
    echo "authorization { users = ["
    local home
    for home in a b c; do
      local password="pw-$home-$RANDOM$RANDOM"
      printf '%s\n' "$password" >"$case_dir/secrets/$home"
      local shared=
      if [ -n "${shared_stream:-}" ]; then
        local api
        for api in STREAM.INFO.LUMO STREAM.CREATE.LUMO CONSUMER.INFO.LUMO.home-$home \
          CONSUMER.DURABLE.CREATE.LUMO.home-$home "CONSUMER.CREATE.LUMO.home-$home.>" \
          CONSUMER.MSG.NEXT.LUMO.home-$home; do
          shared+="\"\$JS.API.$api\", "
        done
        shared+="\"\$JS.ACK.LUMO.home-$home.>\","
      fi
      # $no_create (HOME:OTHER) leaves out HOME's line for making OTHER's stream.
      local creates= other
      for other in a b c; do
        [ "${no_create:-}" = "$home:$other" ] || creates+="\"\$JS.API.STREAM.CREATE.LUMO-$other\", "
      done
      cat <<EOF
  {user: $home, password: "$password", permissions: {
    publish: {allow: ["lumo.*.*.$home", "\$JS.API.INFO", "\$JS.API.STREAM.INFO.LUMO-$home",
      $creates
      "\$JS.API.CONSUMER.INFO.LUMO-$home.home-$home", "\$JS.API.CONSUMER.DURABLE.CREATE.LUMO-$home.home-$home",
      "\$JS.API.CONSUMER.CREATE.LUMO-$home.home-$home.>", "\$JS.API.CONSUMER.MSG.NEXT.LUMO-$home.home-$home",
      "\$JS.ACK.LUMO-$home.home-$home.>", $shared "\$JS.API.STREAM.NAMES", "\$JS.API.STREAM.INFO.KV_lumo-presence",
      "\$JS.API.STREAM.CREATE.KV_lumo-presence", "\$KV.lumo-presence.$home",
      "\$JS.API.CONSUMER.CREATE.KV_lumo-presence", "\$JS.API.CONSUMER.CREATE.KV_lumo-presence.>",
      "\$JS.API.CONSUMER.DELETE.KV_lumo-presence.>", "\$JS.FC.KV_lumo-presence.>"]},
    subscribe: {allow: ["_INBOX_$home.>"]}}}
EOF
    done
    echo "] }"
  } >"$case_dir/users.conf"
}
# A server for the case, with those users.
# server_start [PORT] [ADDRESS]: no port picks a free one ($server_port after).
server_start() {
  local port=${1:--1} address=${2:-127.0.0.1} conf=$case_dir/server.conf
  if [ ! -f "$conf" ]; then
    server_users
    {
      echo "jetstream { store_dir: \"$case_dir/store\", max_file_store: 1G, max_memory_store: 64M }"
      echo "include users.conf"
    } >"$conf"
  fi
  local ready_before
  ready_before=$(grep -c 'Server is ready' "$case_dir/server.log" 2>/dev/null || true)
  "$nats" -c "$conf" -a "$address" -p "$port" -l "$case_dir/server.log" >>"$case_dir/server.out" 2>&1 &
  server_pid=$!
  track "$server_pid"
  server_ready() {
    local ready
    ready=$(grep -c 'Server is ready' "$case_dir/server.log" 2>/dev/null || true)
    [ "${ready:-0}" -gt "${ready_before:-0}" ]
  }
  if ! until_true 10 server_ready; then
    fail "nats-server did not start: $(tail -n 3 "$case_dir/server.out" "$case_dir/server.log" 2>/dev/null | tr '\n' ' ')"
  fi
  server_port=$(grep -o "client connections on $address:[0-9]*" "$case_dir/server.log" | tail -n 1 | sed 's/.*://')
  server_url=${server_url:-nats://$address:$server_port}
}
server_stop() {
  kill -TERM "$server_pid"
  wait "$server_pid" || true
  untrack "$server_pid"
}

# A cluster of three servers on loopback (n1, n2, n3), each with a store of
# its own, routes to the others, and the case's users; their client ports
# are $node_port_1 .. $node_port_3 after, and $server_url names all three.
# free_port [TAKEN...]: a port nothing listens on, none of TAKEN, below the
# range the system hands out for outgoing connections.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 12000))
    [[ " $* " != *" $port "* ]] || continue
    ss -Htln "sport = :$port" 2>/dev/null | grep -q . || { echo "$port"; return 0; }
  done
}
cluster_start() {
  server_users
  local i routes=() taken=()
  for i in 1 2 3; do
    taken+=("$(free_port "${taken[@]}")")
    printf -v "node_port_$i" '%s' "${taken[-1]}"
    taken+=("$(free_port "${taken[@]}")")
    printf -v "route_port_$i" '%s' "${taken[-1]}"
    routes+=("\"nats-route://127.0.0.1:${taken[-1]}\"")
  done
  for i in 1 2 3; do
    local port=node_port_$i route=route_port_$i
    cat >"$case_dir/node-$i.conf" <<EOF
server_name: n$i
listen: 127.0.0.1:${!port}
jetstream { store_dir: "$case_dir/store-$i", max_file_store: 1G, max_memory_store: 64M }
cluster { name: lumo-test, listen: 127.0.0.1:${!route}, routes: [$(IFS=,; echo "${routes[*]}")] }
include users.conf
EOF
    node_start "$i"
  done
  # Ready once each server answers JetStream requests (the cluster has
  # elected its leader, and the server knows it).
  jetstream_ready() {
    local var=node_port_$1 answer
    answer=$(raw_server=nats://127.0.0.1:${!var} raw_request a '$JS.API.INFO' '' || true)
    [[ $answer == *account_info_response* && $answer != *'"error"'* ]]
  }
  for i in 1 2 3; do
    until_true 30 jetstream_ready "$i" ||
      fail "n$i does not answer JetStream requests: $(local var=node_port_$i; raw_server=nats://127.0.0.1:${!var} raw_request a '\$JS.API.INFO' '' | head -c 200) $(tail -n 2 "$case_dir/node-$i.log" | tr '\n' ' ')"
  done
  server_url="nats://127.0.0.1:$node_port_1,nats://127.0.0.1:$node_port_2,nats://127.0.0.1:$node_port_3"
}
# node_start N: the cluster's server nN ($node_pid_N), its store as it was.
node_start() {
  local ready_before
  ready_before=$(grep -c 'Server is ready' "$case_dir/node-$1.log" 2>/dev/null || true)
  "$nats" -c "$case_dir/node-$1.conf" -l "$case_dir/node-$1.log" >>"$case_dir/node-$1.out" 2>&1 &
  local pid=$!
  track "$pid"
  printf -v "node_pid_$1" '%s' "$pid"
  node_ready() {
    local ready
    ready=$(grep -c 'Server is ready' "$case_dir/node-$1.log" 2>/dev/null || true)
    [ "${ready:-0}" -gt "${ready_before:-0}" ]
  }
  until_true 10 node_ready "$1" || fail "n$1 did not start: $(tail -n 3 "$case_dir/node-$1.out" "$case_dir/node-$1.log" | tr '\n' ' ')"
}
node_kill() {
  local var=node_pid_$1
  kill -KILL "${!var}"
  wait "${!var}" 2>/dev/null || true
  untrack "${!var}"
}
# The number N of the node whose client port is PORT.
node_of_port() {
  local i
  for i in 1 2 3; do
    local var=node_port_$i
    [ "${!var}" != "$1" ] || { echo "$i"; return 0; }
  done
  return 1
}

# Whether HOME runs the Windows build in this case.
on_windows() { [ "$windows" = 1 ] && [[ " ${windows_homes:-} " == *" $1 "* ]]; }
# in_home HOME lumo-arguments...
in_home() {
  if on_windows "$1"; then
    ZET_HOME="Z:$case_dir/$1" "$wine" "$win_lumo" "${@:2}"
  else
    ZET_HOME="$case_dir/$1" "$lumo" "${@:2}"
  fi
}
# link_once HOME LOG: `lumo link run` for a link expected to give up by itself.
link_once() {
  if on_windows "$1"; then
    ZET_HOME="Z:$case_dir/$1" timeout 10 "$wine" "$win_lumo" link run 2>"$2"
  else
    ZET_HOME="$case_dir/$1" timeout 10 "$lumo" link run 2>"$2"
  fi
}

# make_home HOME [NAME [USER [PASSWORD FILE]]]: links the home to the server,
# by default under its own name as the user of that name.
make_home() {
  local home=$1 name=${2:-$1} user=${3:-$1} password=${4:-$case_dir/secrets/$1}
  in_home "$home" link --server "$server_url" --name "$name" --user "$user" --password-file "$password" \
    "${link_options[@]}" >/dev/null
}
# join HOME PERCH...: perches held by the case's stand-in agent.
join() {
  local perch
  for perch in "${@:2}"; do in_home "$1" join "$perch" --pid "$agent_pid" >/dev/null; done
}

# link_start HOME [netns]: runs `lumo link run` for the home ($link_pid_<home>),
# inside the case's network namespace $netns when asked.
link_start() {
  local home=$1 prefix=()
  [ "${2:-}" = netns ] && prefix=(ip netns exec "$netns")
  if on_windows "$home" && [ "${2:-}" = netns ]; then
    # Wine makes a program's sockets in its server's process: the server of a
    # prefix of the case's own, started inside the namespace, puts the link's
    # connection there.
    local ns_prefix=$case_dir/wine-netns
    if [ ! -f "$case_dir/.wineprefix" ]; then
      cp -a "$WINEPREFIX" "$ns_prefix"
      echo "$ns_prefix" >"$case_dir/.wineprefix"
      WINEPREFIX=$ns_prefix "${prefix[@]}" /usr/lib/wine/wineserver -p
    fi
    prefix=(env "WINEPREFIX=$ns_prefix" "${prefix[@]}")
  fi
  # (valgrind: the Linux link program itself, not the lumo that starts it,
  # run under memcheck, which ends it at the first invalid read or write of
  # memory, exit 99)
  local program=("$lumo" link run)
  if [ "${2:-}" = valgrind ]; then
    program=(valgrind -q --error-exitcode=99 --exit-on-first-error=yes "--log-file=$case_dir/valgrind-$home.log"
             "$(dirname "$lumo")/lumo-link" run)
  fi
  if on_windows "$home"; then
    rm -f "$case_dir/.stop-$home"
    ZET_HOME="Z:$case_dir/$home" "${prefix[@]}" "$wine" "$win_asked" "$case_dir/.stop-$home" \
      "$case_dir/link-$home.log" "$win_lumo" link run &
  else
    ZET_HOME="$case_dir/$home" "${prefix[@]}" "${program[@]}" 2>>"$case_dir/link-$home.log" &
  fi
  local pid=$!
  track "$pid"
  printf -v "link_pid_$home" '%s' "$pid"
}
link_pid() { local var="link_pid_$1"; echo "${!var}"; }
# link_stop HOME: ends the link with TERM; false unless it exits 0.
link_stop() {
  local pid rc=0
  pid=$(link_pid "$1")
  if on_windows "$1"; then
    : >"$case_dir/.stop-$1"
    until_true 20 eval "! kill -0 $pid 2>/dev/null" || kill -KILL "$pid"
  else
    kill -TERM "$pid"
  fi
  wait "$pid" || rc=$?
  untrack "$pid"
  return "$rc"
}
link_kill() {
  local pid
  pid=$(link_pid "$1")
  if on_windows "$1"; then
    # The link itself; the programs waiting for it then end with it.
    local program
    for program in $(windows_programs "Z:$case_dir/$1\$"); do
      grep -q 'lumo-link\.exe' "/proc/$program/cmdline" 2>/dev/null && kill -KILL "$program"
    done
    until_true 20 eval "! kill -0 $pid 2>/dev/null" || kill -KILL "$pid"
  fi
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  untrack "$pid"
}

# The spool of PERCH in HOME, read only (a missing spool is not made).
spool_sql() {
  local db=$case_dir/$1/lumery/$2/spool.db
  [ -f "$db" ] || return 0
  sqlite3 -readonly -cmd '.timeout 3000' "$db" "$3"
}
# "ROWS IDS BODIES" of the messages in PERCH's spool whose body begins with PREFIX.
# A spool being made (its file there, its tables not yet) holds none; one
# nobody stored a message in yet may lack the id column: no ids then.
spool_counts() {
  local counts ids="count(DISTINCT NULLIF(message_id, ''))"
  if [ "$(spool_sql "$1" "$2" "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'messages'")" != 1 ]; then
    echo "0 0 0"
    return 0
  fi
  [ "$(spool_sql "$1" "$2" "SELECT count(*) FROM pragma_table_info('messages') WHERE name = 'message_id'")" = 1 ] ||
    ids=0
  counts=$(spool_sql "$1" "$2" "SELECT count(*), $ids, count(DISTINCT body) FROM messages WHERE body LIKE '$3%'")
  echo "${counts:-0|0|0}" | tr '|' ' '
}
stored() { local c; c=$(spool_counts "$@"); echo "${c%% *}"; }
stored_at_least() { [ "$(stored "$1" "$2" "$3")" -ge "$4" ]; }
# once HOME PERCH PREFIX N: N rows, N distinct ids and N distinct bodies.
once() { [ "$(spool_counts "$1" "$2" "$3")" = "$4 $4 $4" ]; }

# The link's view of HOME: the outbox and this home's consumer on the server.
link_status() { in_home "$1" link status --json; }
json_number() { grep -o "\"$1\":[0-9]*" | head -n 1 | cut -d: -f2; }
outbox_empty() { [ "$(link_status "$1" | json_number outbox)" = 0 ]; }
consumer_drained() {
  local status
  status=$(link_status "$1")
  [ "$(echo "$status" | json_number waiting)" = 0 ] && [ "$(echo "$status" | json_number unacknowledged)" = 0 ]
}
# settled SENDER RECEIVER: the sender's outbox is empty and the receiver's
# consumer holds nothing more, delivered or not.
settled() { outbox_empty "$1" && consumer_drained "$2"; }

# send_many HOME FROM TO PREFIX N OUT: N sends of "PREFIX i", each outcome a line in OUT.
send_many() {
  local i
  for ((i = 1; i <= $5; i++)); do
    in_home "$1" send --from "$2" "$3" "$4 $i" >>"$6" 2>&1 || echo "send $i failed" >>"$6"
  done
}
# send_in_parallel JOBS HOME FROM TO PREFIX N OUT: as send_many, JOBS loops at once.
send_in_parallel() {
  local jobs=$1 job pids=()
  shift
  for ((job = 0; job < jobs; job++)); do
    (
      for ((i = job + 1; i <= $5; i += jobs)); do
        in_home "$1" send --from "$2" "$3" "$4 $i" >>"$6" 2>&1 || echo "send $i failed" >>"$6"
      done
    ) &
    pids+=($!)
    track "$!"
  done
  for job in "${pids[@]}"; do wait "$job" || true; untrack "$job"; done
}
# send_many_in_background ...: as send_many ($sender_pid after).
send_many_in_background() {
  send_many "$@" &
  sender_pid=$!
  track "$sender_pid"
}
wait_sender() {
  wait "$sender_pid" || true
  untrack "$sender_pid"
}
# told_queued OUT HOME: how many sends were told their message is queued for HOME.
told_queued() { grep -c "queued for $2\$" "$1" || true; }
expect_told_queued() {
  local told
  told=$(told_queued "$1" "$2")
  [ "$told" = "$3" ] || fail "$told of $3 sends were told queued for $2: $(grep -v "queued for" "$1" | head -n 3 | tr '\n' ' ')"
}

# The final line of a stopped link: "published P, stored S (and R repeats), ..."
link_summary() { grep 'lumo link: stopped' "$case_dir/link-$1.log" | tail -n 1 | sed 's/^lumo link: stopped; //'; }
repeats_of() { link_summary "$1" | grep -o '(and [0-9]* repeats)' | grep -o '[0-9]*' || echo 0; }

# ---------------------------------------------------------------- the cases

case_both_ways() {
  local windows_homes="a"  # with --windows
  server_start
  make_home a && make_home b && make_home c
  join a alice && join b bob dora && join c carol
  link_start a && link_start b && link_start c
  : >"$case_dir/sends"
  send_many a alice bob@b "a to b" 5 "$case_dir/sends"
  send_many b bob alice@a "b to a" 5 "$case_dir/sends"
  in_home c send --from carol -m "c to a and b" alice@a bob@b >>"$case_dir/sends" 2>&1 || true
  expect_told_queued "$case_dir/sends" b 6
  expect_told_queued "$case_dir/sends" a 6

  until_true 20 once b bob "a to b" 5 || fail "a→b: bob's spool holds $(spool_counts b bob "a to b") (rows ids bodies), not 5 5 5"
  until_true 20 once a alice "b to a" 5 || fail "b→a: alice's spool holds $(spool_counts a alice "b to a"), not 5 5 5"
  until_true 20 once a alice "c to a and b" 1 || fail "c→a: alice's spool holds $(spool_counts a alice "c to a and b")"
  until_true 20 once b bob "c to a and b" 1 || fail "c→b: bob's spool holds $(spool_counts b bob "c to a and b")"
  local from_a from_b
  from_a=$(spool_sql a alice "SELECT from_id || ' ' || message_id FROM messages WHERE body = 'c to a and b'")
  from_b=$(spool_sql b bob "SELECT from_id || ' ' || message_id FROM messages WHERE body = 'c to a and b'")
  [ "${from_a%% *}" = carol@c ] && [ "${from_b%% *}" = carol@c ] ||
    fail "c's message is from \"${from_a%% *}\" in a and \"${from_b%% *}\" in b, not carol@c"
  [ "${from_a#* }" = "${from_b#* }" ] || fail "c's message has id ${from_a#* } in a but ${from_b#* } in b"
  [ "$(spool_sql b bob "SELECT DISTINCT from_id FROM messages WHERE body LIKE 'a to b%'")" = alice@a ] ||
    fail "a's mail is not from alice@a in bob's spool"

  # lumo ring across homes: dora (in b) answers what she is asked.
  (
    asked=$(in_home b inbox --wait 30 --json dora)
    id=$(echo "$asked" | grep -o '"message_id":"[0-9a-f]*"' | head -n 1 | cut -d'"' -f4)
    [ -n "$id" ] && in_home b send --from dora --reply-to "$id" alice@a "the answer is 42" >/dev/null
  ) 2>>"$case_dir/answer.log" &
  local answerer=$!
  track "$answerer"
  local begun rang rc=0
  begun=$(now_ms)
  rang=$(in_home a ring --from alice --timeout 30 dora@b "what is the answer?" 2>&1) || rc=$?
  local ring_time
  ring_time=$(seconds_since "$begun")
  wait "$answerer" || true
  untrack "$answerer"
  [ "$rc" = 0 ] && [[ $rang == *"the answer is 42"* ]] ||
    fail "lumo ring to dora@b (exit $rc) printed: $(echo "$rang" | head -n 3 | tr '\n' ' ')"

  until_true 20 settled a b || fail "a's outbox or b's consumer is not empty: $(link_status a) $(link_status b)"
  # Every home's perches, as each link told the server.
  homes() { in_home c list --all-homes --json | grep -o '"home":"[a-z]*"\|"id":"[a-z]*"' | tr '\n' ' '; }
  local want_homes='"home":"a" "id":"alice" "home":"b" "id":"bob" "id":"dora" "home":"c" "id":"carol" '
  homes_as_wanted() { [ "$(homes)" = "$want_homes" ]; }
  until_true 20 homes_as_wanted || fail "list --all-homes --json in c shows $(homes), not $want_homes"
  for home in a b c; do link_stop "$home" || fail "lumo link run in $home did not end cleanly on TERM"; done
  pass "list --all-homes shows the 3 homes and their 4 perches; a→b 5/5, b→a 5/5, c→a+b 1 message (one id in both homes), each once; ring answered across homes in ${ring_time} s"
}

case_receipts() {
  local windows_homes="b"  # with --windows
  server_start
  make_home a && make_home b
  join a alice && join b bob
  link_start a && link_start b
  : >"$case_dir/sends"
  in_home a send --from alice bob@b "receipt for a stored message" >>"$case_dir/sends" 2>&1 || true
  in_home a send --from alice nobody@b "receipt for nobody" >>"$case_dir/sends" 2>&1 || true
  expect_told_queued "$case_dir/sends" b 2

  states() { in_home a status --from alice --json | grep -o '"to":"[^"]*","state":"[a-z]*"' | sort | tr '\n' ' '; }
  local want='"to":"bob@b","state":"stored" "to":"nobody@b","state":"undeliverable" '
  states_as_wanted() { [ "$(states)" = "$want" ]; }
  until_true 20 states_as_wanted || fail "lumo status --json says $(states), not $want"
  local text reason
  text=$(in_home a status --from alice)
  reason=$(sqlite3 -readonly "$case_dir/a/link/outbox.db" \
    "SELECT reason FROM receipts WHERE recipient = 'nobody@b' AND state = 3")
  [[ $reason == *nobody* ]] || fail "the outbox keeps no reason naming the missing perch: \"$reason\""
  [[ $text == *"$reason"* ]] || fail "lumo status does not show the reason \"$reason\": $(echo "$text" | tr '\n' ' ')"
  once b bob "receipt for a stored message" 1 || fail "bob's spool holds $(spool_counts b bob "receipt for")"

  # What becomes of the message in b comes back to a: bob is shown it
  # (delivered), then acknowledges it; a second message is answered instead.
  # state_of ID: the state lumo status on a gives the message ID to bob@b.
  state_of() {
    in_home a status --from alice --json |
      grep -o "\"message_id\":\"$1\",\"to\":\"bob@b\",\"state\":\"[a-z]*\"" | sed 's/.*"state":"//; s/"$//'
  }
  state_is() { [ "$(state_of "$1")" = "$2" ]; }
  local id began shown_in acked_in answered_in
  id=$(spool_sql b bob "SELECT message_id FROM messages WHERE body = 'receipt for a stored message'")
  began=$(now_ms)
  in_home b inbox bob >/dev/null || fail "bob's inbox failed"
  until_true 20 state_is "$id" delivered || fail "bob was shown the message, but lumo status on a says $(state_of "$id")"
  shown_in=$(seconds_since "$began")
  began=$(now_ms)
  in_home b ack --perch bob "$id" >/dev/null || fail "bob could not acknowledge $id"
  until_true 20 state_is "$id" acknowledged ||
    fail "bob acknowledged the message, but lumo status on a says $(state_of "$id")"
  acked_in=$(seconds_since "$began")
  in_home b inbox bob >/dev/null || true
  in_home a send --from alice bob@b "a question for bob" >>"$case_dir/sends" 2>&1 || true
  until_true 20 stored_at_least b bob "a question for bob" 1 || fail "the question did not reach bob"
  local question
  question=$(spool_sql b bob "SELECT message_id FROM messages WHERE body = 'a question for bob'")
  in_home b send --from bob --reply-to "$question" alice@a "bob's answer" >/dev/null || fail "bob could not answer"
  began=$(now_ms)
  until_true 20 state_is "$question" acknowledged ||
    fail "bob answered the question, but lumo status on a says $(state_of "$question")"
  answered_in=$(seconds_since "$began")
  state_is "$id" acknowledged || fail "the acknowledged message went back to $(state_of "$id")"
  # b stops watching what was acknowledged, and what left bob's spool.
  in_home a send --from alice bob@b "shown, then drained" >>"$case_dir/sends" 2>&1 || true
  until_true 20 stored_at_least b bob "shown, then drained" 1 || fail "the last message did not reach bob"
  local last
  last=$(spool_sql b bob "SELECT message_id FROM messages WHERE body = 'shown, then drained'")
  in_home b inbox bob >/dev/null || true
  until_true 20 state_is "$last" delivered || fail "the last message is $(state_of "$last") on a, not delivered"
  in_home b drain bob >/dev/null || fail "bob's spool could not be drained"
  watched_by_b() { sqlite3 -readonly -cmd '.timeout 3000' "$case_dir/b/link/outbox.db" "SELECT count(*) FROM watched"; }
  until_true 20 eval '[ "$(watched_by_b)" = 0 ]' || fail "b still watches $(watched_by_b) messages"
  # send --wait-read waits until the agent in the other home was shown it.
  (in_home b inbox --wait 20 bob >/dev/null) 2>>"$case_dir/answer.log" &
  local reader=$! waited rc=0
  track "$reader"
  waited=$(in_home a send --from alice --wait-read 20 bob@b "wait until bob reads this" 2>&1) || rc=$?
  wait "$reader" || true
  untrack "$reader"
  [ "$rc" = 0 ] && [[ $waited == *delivered* ]] || fail "send --wait-read across homes ended $rc: $waited"
  # A message whose time runs out in b before bob is shown it comes back
  # expired, and send --wait-read ends with that instead of waiting on.
  local expired_rc=0 expired_in
  began=$(now_ms)
  waited=$(in_home a send --from alice --ttl 1 --wait-read 30 bob@b "gone before bob looks" 2>&1) || expired_rc=$?
  expired_in=$(seconds_since "$began")
  [ "$expired_rc" = 1 ] && [[ $waited == *expired* ]] || fail "an unread message past its time ended $expired_rc: $waited"
  local gone
  gone=$(spool_sql b bob "SELECT message_id FROM messages WHERE body = 'gone before bob looks'")
  [ "$(state_of "$gone")" = expired ] || fail "the expired message is $(state_of "$gone") in lumo status on a"
  watches_gone() { sqlite3 -readonly -cmd '.timeout 3000' "$case_dir/b/link/outbox.db" "SELECT count(*) FROM watched WHERE message_id = '$gone'"; }
  [ "$(watches_gone)" = 0 ] || fail "b still watches the message it told a was expired"
  until_true 20 settled a b || fail "a's outbox or b's consumer is not empty"
  link_stop a && link_stop b || fail "a link did not end cleanly on TERM"
  pass "stored and undeliverable (\"$reason\") in lumo status; delivered ${shown_in} s after bob was shown it, acknowledged ${acked_in} s after his ack, answered ${answered_in} s after his reply was sent; expired (1 s to live) told ${expired_in} s after the send"
}

# b's link is killed while it works through a backlog: what it had taken
# and not yet acknowledged comes again once the server's wait for the
# acknowledgement runs out.
case_kill_9() {
  local windows_homes="b"  # with --windows
  server_start
  make_home a && make_home b
  join a alice && join b bob
  link_start a
  : >"$case_dir/sends"
  send_many_in_background a alice bob@b "kill" 300 "$case_dir/sends"
  sent_at_least() { [ "$(told_queued "$case_dir/sends" b)" -ge "$1" ]; }
  until_true 60 sent_at_least 120 || fail "a's sends are too slow: $(told_queued "$case_dir/sends" b) in 60 s"
  link_start b
  until_true 60 stored_at_least b bob "kill " 20 || fail "nothing reached bob while a was sending"
  link_kill b
  local at_kill in_flight
  at_kill=$(stored b bob "kill ")
  in_flight=$(link_status b | json_number unacknowledged)
  local begun
  begun=$(now_ms)
  link_start b
  wait_sender
  expect_told_queued "$case_dir/sends" b 300
  until_true 100 once b bob "kill " 300 || fail "after the restart bob's spool holds $(spool_counts b bob "kill ") (rows ids bodies), not 300 300 300"
  local all_in
  all_in=$(seconds_since "$begun")
  until_true 60 settled a b || fail "a's outbox or b's consumer is not empty: $(link_status a) $(link_status b)"
  once b bob "kill " 300 || fail "bob's spool holds $(spool_counts b bob "kill ") once the consumer was drained"
  link_stop b && link_stop a || fail "a link did not end cleanly on TERM"
  pass "b's link killed -9 with $at_kill of 300 stored and $in_flight taken but not acknowledged; all 300 once, ${all_in} s after its restart (repeats dropped by the spool: $(repeats_of b))"
}

# b's link is paused (a laptop's sleep, a machine too busy to run it) while
# mail keeps arriving: the server answers pull requests that the link, once
# it runs again, reads after their wait; it must take that mail as it comes,
# go on running, and store each message once.
link_signal() {
  local signal=$1 home=$2
  if on_windows "$home"; then
    local program
    for program in $(windows_programs "Z:$case_dir/$home\$"); do
      grep -q 'lumo-link\.exe' "/proc/$program/cmdline" 2>/dev/null && kill "-$signal" "$program"
    done
  else
    kill "-$signal" "$(link_pid "$home")"
  fi
}
case_paused() {
  local windows_homes="b"  # with --windows
  server_start
  make_home a && make_home b
  join a alice && join b bob
  # Under memcheck, where there is one, the link is slow enough that a pause
  # often leaves it answers to read late, and a write past a buffer ends it.
  local checked=
  if ! on_windows b && command -v valgrind >/dev/null; then checked=valgrind; fi
  link_start a && link_start b $checked
  : >"$case_dir/sends"
  send_many a alice bob@b "paused-0" 100 "$case_dir/sends"
  until_true 100 once b bob "paused-" 100 || fail "bob's spool holds $(spool_counts b bob "paused-") (rows ids bodies) of the first 100"
  local round all=100 begun longest=0 took
  link_b_ended() { ! kill -0 "$(link_pid b)" 2>/dev/null; }
  stored_or_ended() { once b bob "paused-" "$all" || link_b_ended; }
  for round in 1 2 3; do
    # Each round's 3,000 are put in a's outbox at once (as a burst of sends
    # would leave them), so that they reach the server while b's link is stopped.
    link_signal STOP b
    sqlite3 -cmd '.timeout 5000' "$case_dir/a/link/outbox.db" "
      INSERT INTO outbox (message_id, to_home, to_perch, from_perch, body, envelope, created_ms)
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)
      SELECT printf('%032x', $round * 100000 + i), 'b', 'bob', 'alice', 'paused-$round ' || i,
             '__MESSAGE__:' || printf('%032x', $round * 100000 + i), 0 FROM n"
    sleep 2
    link_signal CONT b
    begun=$(now_ms)
    all=$((all + 3000))
    until_true 100 stored_or_ended || true
    ! link_b_ended ||
      fail "b's link ended after pause $round: $(tail -3 "$case_dir/link-b.log" | tr '\n' ' ') $(grep -m1 -A2 Invalid "$case_dir/valgrind-b.log" 2>/dev/null | tr '\n' ' ')"
    once b bob "paused-" "$all" ||
      fail "after pause $round bob's spool holds $(spool_counts b bob "paused-") (rows ids bodies), not $all of each"
    took=$(seconds_since "$begun")
    if awk -v a="$took" -v b="$longest" 'BEGIN { exit !(a > b) }'; then longest=$took; fi
  done
  expect_told_queued "$case_dir/sends" b 100
  until_true 60 settled a b || fail "a's outbox or b's consumer is not empty: $(link_status a) $(link_status b)"
  link_stop b && link_stop a || fail "a link did not end cleanly on TERM"
  pass "b's link${checked:+ (under valgrind)} paused 3 times while a's link published 3,000 at once: all 9,100 once, each round within ${longest} s of going on (repeats dropped by the spool: $(repeats_of b))"
}

# b's home is moved away while its link runs: the link stops instead of
# calling the perches missing, and the mail sent meanwhile waits on the
# server until the home is back and its link runs again.
case_home_moved() {
  local windows_homes="b"  # with --windows
  server_start
  make_home a && make_home b
  join a alice && join b bob
  link_start a && link_start b
  : >"$case_dir/sends"
  in_home a send --from alice bob@b "before the move" >>"$case_dir/sends" 2>&1 || true
  until_true 20 stored_at_least b bob "before the move" 1 || fail "the first message did not reach bob"
  mv "$case_dir/b" "$case_dir/b-away"
  local pid began
  pid=$(link_pid b)
  began=$(now_ms)
  link_running() { kill -0 "$pid" 2>/dev/null; }
  send_many a alice bob@b "moved" 5 "$case_dir/sends"
  expect_told_queued "$case_dir/sends" b 6
  until_true 20 eval '! link_running' || fail "b's link still runs 20 s after its home was moved away ($(ps -o time= -p "$pid") of processor time)"
  local stopped_in rc=0
  stopped_in=$(seconds_since "$began")
  wait "$pid" || rc=$?
  untrack "$pid"
  [ "$rc" != 0 ] || fail "b's link exited 0 when its home was moved away"
  grep -q "lumo link: the home .* is gone" "$case_dir/link-b.log" ||
    fail "b's link did not say its home is gone: $(tail -n 2 "$case_dir/link-b.log" | tr '\n' ' ')"
  undeliverable() { sqlite3 -readonly -cmd '.timeout 3000' "$case_dir/a/link/outbox.db" "SELECT count(*) FROM receipts WHERE state = 3"; }
  [ "$(undeliverable)" = 0 ] || fail "a was told $(undeliverable) messages are undeliverable while b's home was away"
  mv "$case_dir/b-away" "$case_dir/b"
  link_start b
  until_true 60 once b bob "moved " 5 || fail "after b's home came back bob's spool holds $(spool_counts b bob "moved ") (rows ids bodies), not 5 5 5"
  until_true 20 settled a b || fail "a's outbox or b's consumer is not empty: $(link_status a) $(link_status b)"
  [ "$(undeliverable)" = 0 ] || fail "a was told $(undeliverable) messages are undeliverable"
  # A home removed for good stops its link the same way.
  pid=$(link_pid b)
  rm -rf "$case_dir/b"
  until_true 20 eval '! link_running' || fail "b's link still runs 20 s after its home was removed ($(ps -o time= -p "$pid") of processor time)"
  rc=0
  wait "$pid" || rc=$?
  untrack "$pid"
  [ "$rc" != 0 ] || fail "b's link exited 0 when its home was removed"
  link_stop a || fail "a's link did not end cleanly on TERM"
  pass "b's link had stopped within ${stopped_in} s of its home being moved away, exit $rc; the 5 messages sent meanwhile were stored once after it came back; removing the home stops the link too"
}

case_server_restart() {
  local windows_homes="b"  # with --windows
  server_start
  local port=$server_port
  make_home a && make_home b
  join a alice && join b bob
  link_start a && link_start b
  : >"$case_dir/sends"
  send_many_in_background a alice bob@b "restart" 300 "$case_dir/sends"
  until_true 60 stored_at_least b bob "restart " 20 || fail "nothing reached bob while a was sending"
  server_stop
  local at_stop
  at_stop=$(stored b bob "restart ")
  sleep 2
  local queued_meanwhile
  queued_meanwhile=$(sqlite3 -readonly -cmd '.timeout 3000' "$case_dir/a/link/outbox.db" "SELECT count(*) FROM outbox")
  local begun
  begun=$(now_ms)
  server_start "$port"
  until_true 60 stored_at_least b bob "restart " $((at_stop + 1)) || fail "nothing reached bob after the server started again"
  local resumed
  resumed=$(seconds_since "$begun")
  wait_sender
  expect_told_queued "$case_dir/sends" b 300
  begun=$(now_ms)
  until_true 90 once b bob "restart " 300 || fail "after the restart bob's spool holds $(spool_counts b bob "restart ") (rows ids bodies), not 300 300 300"
  local all_in
  all_in=$(seconds_since "$begun")
  until_true 60 settled a b || fail "a's outbox or b's consumer is not empty: $(link_status a) $(link_status b)"
  once b bob "restart " 300 || fail "bob's spool holds $(spool_counts b bob "restart ") once the consumer was drained"
  link_stop a && link_stop b || fail "a link did not end cleanly on TERM"
  pass "$at_stop of 300 stored when the server stopped, $queued_meanwhile waiting in a's outbox while it was down; mail moved again ${resumed} s after it started again; all 300 once, ${all_in} s after the last send (repeats dropped by the spool: $(repeats_of b))"
}

case_offline() {
  local windows_homes="b"  # with --windows
  server_start
  make_home a && make_home b && make_home c
  join a alice && join b bob && join c carol
  # b has run its link before (its consumer exists); c never has.
  link_start b
  until_true 10 consumer_drained b || fail "b's link made no consumer"
  link_stop b || fail "b's link did not end cleanly on TERM"
  link_start a
  : >"$case_dir/sends"
  local begun
  begun=$(now_ms)
  send_in_parallel 2 a alice bob@b "offline" 1000 "$case_dir/sends"
  local send_time
  send_time=$(seconds_since "$begun")
  send_many a alice carol@c "before c ever linked" 5 "$case_dir/sends"
  expect_told_queued "$case_dir/sends" b 1000
  expect_told_queued "$case_dir/sends" c 5
  until_true 60 outbox_empty a || fail "a's outbox did not empty: $(link_status a)"
  # Mail for one home goes in bundles: at most one server message per message.
  local for_c
  for_c=$(stream_messages c LUMO-c)
  [ "${for_c:-0}" -ge 1 ] && [ "$for_c" -le 5 ] || fail "c's stream, made by a's link, holds ${for_c:-no} messages, not 1 to 5"
  local waiting
  waiting=$(link_status b | json_number waiting)
  [ "${waiting:-0}" -ge 1 ] && [ "$waiting" -le 1000 ] || fail "the server holds ${waiting:-no} messages for b, not 1 to 1,000"
  [ "$(stored b bob "offline ")" = 0 ] || fail "bob got mail while b's link was stopped"
  begun=$(now_ms)
  link_start b
  until_true 90 once b bob "offline " 1000 || fail "bob's spool holds $(spool_counts b bob "offline ") (rows ids bodies), not 1000 1000 1000"
  local drain_time
  drain_time=$(seconds_since "$begun")
  link_start c
  until_true 20 once c carol "before c ever linked" 5 || fail "carol's spool holds $(spool_counts c carol "before c ever linked"), not 5 5 5"
  # bob reads all 1,000 at once: a hears of each (in several receipts).
  in_home b inbox bob >/dev/null || fail "bob's inbox failed"
  delivered_on_a() {
    sqlite3 -readonly -cmd '.timeout 3000' "$case_dir/a/link/outbox.db" \
      "SELECT count(*) FROM receipts WHERE recipient = 'bob@b' AND state = 4"
  }
  begun=$(now_ms)
  until_true 30 eval '[ "$(delivered_on_a)" = 1000 ]' || fail "a was told of $(delivered_on_a) of 1,000 shown"
  local told_time
  told_time=$(seconds_since "$begun")
  until_true 30 settled a b || fail "a's outbox or b's consumer is not empty"
  consumer_drained c || fail "c's consumer is not drained"
  link_stop a && link_stop b && link_stop c || fail "a link did not end cleanly on TERM"
  pass "1,000 queued while b was offline (sent in ${send_time} s, all 1,000 on the server in $waiting bundles), all stored once ${drain_time} s after b's link started, all 1,000 delivered on a ${told_time} s after bob read them; 5/5 sent to c before its first link arrived"
}

# A message a sender's link publishes twice, and one the server delivers
# twice: the spool keeps one of each.
case_duplicates() {
  local windows_homes="a b"  # with --windows
  server_start
  make_home a && make_home b
  join a alice && join b bob
  link_start b
  local outbox=$case_dir/a/link/outbox.db columns="message_id, to_home, to_perch, from_perch, body, envelope, created_ms"
  : >"$case_dir/sends"
  in_home a send --from alice bob@b "twice in the outbox" >>"$case_dir/sends" 2>&1 || true
  in_home a send --from alice bob@b "delivered twice" >>"$case_dir/sends" 2>&1 || true
  expect_told_queued "$case_dir/sends" b 2
  # The rows as queued, kept aside; then the first one twice in the outbox.
  sqlite3 -cmd '.timeout 3000' "$outbox" "ATTACH '$case_dir/kept.db' AS kept;
    CREATE TABLE kept.rows AS SELECT $columns FROM outbox;
    INSERT INTO outbox ($columns) SELECT $columns FROM outbox WHERE body = 'twice in the outbox'"
  [ "$(sqlite3 -readonly "$outbox" "SELECT count(*), count(DISTINCT message_id) FROM outbox")" = "3|2" ] ||
    fail "the outbox does not hold the first message twice"
  link_start a
  until_true 20 once b bob "twice in the outbox" 1 || fail "bob's spool holds $(spool_counts b bob "twice in the outbox")"
  until_true 20 once b bob "delivered twice" 1 || fail "bob's spool holds $(spool_counts b bob "delivered twice")"
  until_true 20 settled a b || fail "a's outbox or b's consumer is not empty"
  link_stop a || fail "a's link did not end cleanly on TERM"
  local published
  published=$(link_summary a | grep -o 'published [0-9]*' | grep -o '[0-9]*')
  [ "$published" = 3 ] || fail "a's link published $published times, not 3: $(link_summary a)"

  # The same row once more, after the message was stored and acknowledged.
  sqlite3 -cmd '.timeout 3000' "$outbox" "ATTACH '$case_dir/kept.db' AS kept;
    INSERT INTO outbox ($columns) SELECT $columns FROM kept.rows WHERE body = 'twice in the outbox'"
  link_start a
  until_true 20 settled a b || fail "a's outbox or b's consumer is not empty after the late repeat"
  link_stop a || fail "a's link did not end cleanly on TERM"
  published=$(link_summary a | grep -o 'published [0-9]*' | grep -o '[0-9]*')
  [ "$published" = 1 ] || fail "a's link published the late repeat $published times, not once: $(link_summary a)"
  once b bob "twice in the outbox" 1 || fail "after a late repeat bob's spool holds $(spool_counts b bob "twice in the outbox")"

  # A second copy of a stored message goes into the stream under another
  # publish id (a plain NATS publish as user a), so the server delivers it.
  local envelope sender
  envelope=$(sqlite3 -readonly "$case_dir/kept.db" "SELECT envelope FROM rows WHERE body = 'delivered twice'")
  sender=$(sqlite3 -readonly "$case_dir/kept.db" "SELECT from_perch FROM rows WHERE body = 'delivered twice'")
  raw_publish a "lumo.b.bob.a" "Lumo-From: $sender" "Lumo-Envelope: $envelope" "Nats-Msg-Id: copy-${envelope#*:}" \
    -- "delivered twice" || fail "the second copy could not be published: $(tail -n 2 "$case_dir/raw.log" | tr '\n' ' ')"
  sleep 0.5
  until_true 20 settled a b || fail "b's consumer did not take the second copy"
  link_stop b || fail "b's link did not end cleanly on TERM"
  # The copies that reached b beside the first (the row twice in one bundle,
  # the late repeat unless the server dropped it as a bundle it had, the
  # plain copy) were dropped by the spool.
  local repeats
  repeats=$(repeats_of b)
  [ "$repeats" -ge 1 ] && [ "$repeats" -le 3 ] || fail "b's link saw $repeats repeats, not 1 to 3: $(link_summary b)"
  once b bob "delivered twice" 1 || fail "after a second delivery bob's spool holds $(spool_counts b bob "delivered twice")"
  pass "a row twice in the outbox, again after it was stored, and a copy the server delivered again: each stored once, $repeats repeats dropped by the spool"
}

# The server rebuilt with an empty store while 300 messages wait on it for
# b, whose link is stopped: a's outbox kept them (b never said it stored
# them), a's link publishes them again into the stream made anew, and b's
# link, started after, gets each once; a hears "stored" for all 300.
case_server_rebuilt() {
  local windows_homes="b"  # with --windows
  server_start
  make_home a && make_home b
  join a alice && join b bob
  link_start b
  until_true 10 consumer_drained b || fail "b's link made no consumer"
  link_stop b || fail "b's link did not end cleanly on TERM"
  link_start a
  : >"$case_dir/sends"
  send_many a alice bob@b "rebuilt" 300 "$case_dir/sends"
  expect_told_queued "$case_dir/sends" b 300
  until_true 30 outbox_empty a || fail "a's outbox did not empty: $(link_status a)"
  local port=$server_port
  server_stop
  rm -rf "$case_dir/store"
  server_start "$port"
  local begun
  begun=$(now_ms)
  link_start b
  until_true 60 once b bob "rebuilt" 300 || fail "bob's spool holds $(spool_counts b bob "rebuilt") (rows ids bodies), not 300 300 300"
  local all_in
  all_in=$(seconds_since "$begun")
  stored_on_a() {
    sqlite3 -readonly -cmd '.timeout 3000' "$case_dir/a/link/outbox.db" \
      "SELECT count(*) FROM receipts WHERE recipient = 'bob@b' AND state >= 2"
  }
  until_true 20 eval '[ "$(stored_on_a)" = 300 ]' || fail "a was told $(stored_on_a) of 300 are stored"
  left_in_outbox() { sqlite3 -readonly -cmd '.timeout 3000' "$case_dir/a/link/outbox.db" "SELECT count(*) FROM outbox"; }
  until_true 10 eval '[ "$(left_in_outbox)" = 0 ]' || fail "a's outbox still holds $(left_in_outbox) rows"
  grep -q "made anew" "$case_dir/link-a.log" || fail "a's link did not say it publishes the mail again"
  link_stop a && link_stop b || fail "a link did not end cleanly on TERM"
  pass "300 waiting on the server for b when it was rebuilt empty: all 300 stored once ${all_in} s after b's link started (published again by a), a told stored for all, its outbox empty"
}

# A cluster of three servers, every stream and the presence bucket with 3
# copies: while a's mail flows to b, the server b's link is connected to is
# killed (-9) and started again, then the leader of b's stream: every
# message is stored once.
case_cluster() {
  local windows_homes="b"  # with --windows
  cluster_start
  make_home a && make_home b
  join a alice && join b bob
  link_start a && link_start b
  local down=
  # Asked of a server that is up.
  ask_cluster() {
    local i
    for i in 1 2 3; do
      [ "$i" != "$down" ] || continue
      local var=node_port_$i
      raw_server=nats://127.0.0.1:${!var} raw_request "$@" && return 0
    done
    return 1
  }
  copies() { ask_cluster "$1" "\$JS.API.STREAM.INFO.$2" "" | grep -o '"num_replicas":[0-9]*' | cut -d: -f2; }
  made_with_three() { [ "$(copies b LUMO-b)" = 3 ] && [ "$(copies a LUMO-a)" = 3 ] && [ "$(copies b KV_lumo-presence)" = 3 ]; }
  until_true 30 made_with_three ||
    fail "the streams and the bucket are not kept 3 times: LUMO-a $(copies a LUMO-a), LUMO-b $(copies b LUMO-b), KV_lumo-presence $(copies b KV_lumo-presence); $(grep -h 'JetStream error' "$case_dir"/link-*.log | head -n 2 | tr '\n' ' ')"
  # A home linked with --replicas 2 has its stream kept twice.
  link_options=(--replicas 2)
  make_home c
  link_options=()
  join c carol
  link_start c
  until_true 30 eval '[ "$(copies c LUMO-c)" = 2 ]' || fail "c's stream, linked with --replicas 2, is kept $(copies c LUMO-c) times"
  link_stop c || fail "c's link did not end cleanly on TERM"
  local total=800
  : >"$case_dir/sends"
  (
    for ((i = 1; i <= total; i++)); do
      in_home a send --from alice bob@b "cluster $i" >>"$case_dir/sends" 2>&1 || echo "send $i failed" >>"$case_dir/sends"
      sleep 0.01
    done
  ) &
  sender_pid=$!
  track "$sender_pid"
  until_true 60 stored_at_least b bob "cluster " 50 || fail "nothing reached bob while a was sending"
  local port link_node at_first
  port=$(grep -o '"server":"[^"]*"' "$case_dir/b/link/running.json" | grep -o ':[0-9]*"$' | tr -d ':"')
  link_node=$(node_of_port "$port") || fail "b's link names no server of the cluster: $(cat "$case_dir/b/link/running.json")"
  node_kill "$link_node"
  down=$link_node
  at_first=$(stored b bob "cluster ")
  moved_on() { [ "$(stored b bob "cluster ")" -ge $(($1 + 30)) ] || once b bob "cluster " "$total"; }
  until_true 60 moved_on "$at_first" || fail "no mail reached bob within 60 s of n$link_node (b's link's server) being killed: $(stored b bob "cluster ") stored"
  node_start "$link_node"
  down=
  # The server started again has caught up with b's stream before its leader goes.
  caught_up() { [ "$(ask_cluster b '$JS.API.STREAM.INFO.LUMO-b' "" | grep -o '"current":true' | wc -l)" = 2 ]; }
  until_true 30 caught_up || fail "n$link_node did not catch up with LUMO-b: $(ask_cluster b '$JS.API.STREAM.INFO.LUMO-b' "" | grep -o '"cluster":.*')"
  local leader at_second
  leader=$(ask_cluster b '$JS.API.STREAM.INFO.LUMO-b' "" | grep -o '"leader":"n[0-9]"' | grep -o '[0-9]')
  [ -n "$leader" ] || fail "LUMO-b has no leader"
  node_kill "$leader"
  down=$leader
  at_second=$(stored b bob "cluster ")
  until_true 60 moved_on "$at_second" || fail "no mail reached bob within 60 s of n$leader (LUMO-b's leader) being killed: $(stored b bob "cluster ") stored"
  node_start "$leader"
  down=
  wait_sender
  expect_told_queued "$case_dir/sends" b "$total"
  until_true 120 once b bob "cluster " "$total" || fail "bob's spool holds $(spool_counts b bob "cluster ") (rows ids bodies), not $total of each"
  until_true 60 settled a b || fail "a's outbox or b's consumer is not empty: $(link_status a) $(link_status b)"
  once b bob "cluster " "$total" || fail "bob's spool holds $(spool_counts b bob "cluster ") once the consumer was drained"
  link_stop a && link_stop b || fail "a link did not end cleanly on TERM"
  pass "3 servers, streams and bucket kept 3 times (2 with --replicas 2): n$link_node (b's link's server) killed with $at_first of $total stored, then n$leader (LUMO-b's leader) with $at_second; all $total once (repeats dropped by the spool: $(repeats_of b))"
}

# Two homes of one name: while b's link runs, a second home linked as b
# (the same user) is refused with a sentence, and a's mail for bob@b goes to
# b alone, each message once.
case_one_name() {
  local windows_homes="twin c2"  # with --windows
  server_start
  make_home a && make_home b && make_home twin b b "$case_dir/secrets/b"
  join a alice && join b bob && join twin bob
  link_start a && link_start b
  told_presence() { in_home a list --all-homes --json | grep -q '"home":"b"'; }
  until_true 20 told_presence || fail "b's link did not tell the server about its perches"
  local rc=0
  link_once twin "$case_dir/link-twin.log" || rc=$?
  [ "$rc" = 1 ] || fail "a second link under the name b exited $rc, not 1: $(head -n 3 "$case_dir/link-twin.log" | tr '\n' ' ')"
  grep -q "another home runs a link under the name b" "$case_dir/link-twin.log" ||
    fail "the second link did not say why: $(head -n 3 "$case_dir/link-twin.log" | tr '\n' ' ')"
  : >"$case_dir/sends"
  send_many a alice bob@b "to the one b" 40 "$case_dir/sends"
  expect_told_queued "$case_dir/sends" b 40
  until_true 20 once b bob "to the one b" 40 || fail "bob's spool in b holds $(spool_counts b bob "to the one b"), not 40 40 40"
  [ "$(stored twin bob "to the one b")" = 0 ] || fail "the second home of the name b stored mail"
  local undeliverable
  undeliverable=$(sqlite3 -readonly -cmd '.timeout 3000' "$case_dir/a/link/outbox.db" "SELECT count(*) FROM receipts WHERE state = 3")
  [ "$undeliverable" = 0 ] || fail "a was told $undeliverable messages are undeliverable"
  # Two homes of the name c whose links start at the same moment: exactly
  # one runs, and c's mail reaches that one alone.
  make_home c1 c c "$case_dir/secrets/c" && make_home c2 c c "$case_dir/secrets/c"
  join c1 carol && join c2 carol
  link_start c1 && link_start c2
  ended_one() {
    local home
    for home in c1 c2; do kill -0 "$(link_pid "$home")" 2>/dev/null || return 0; done
    return 1
  }
  until_true 20 ended_one || fail "both links of the name c run: $(tail -n 2 "$case_dir/link-c1.log" "$case_dir/link-c2.log" | tr '\n' ' ')"
  sleep 2 # the other is given time to end too, were it to
  local running=() refused=() home
  for home in c1 c2; do
    if kill -0 "$(link_pid "$home")" 2>/dev/null; then running+=("$home"); else refused+=("$home"); fi
  done
  [ "${#running[@]}" = 1 ] || fail "${#running[@]} of the two links of the name c run"
  rc=0
  wait "$(link_pid "${refused[0]}")" || rc=$?
  untrack "$(link_pid "${refused[0]}")"
  [ "$rc" = 1 ] && grep -q "another home runs a link under the name c" "$case_dir/link-${refused[0]}.log" ||
    fail "the second link of the name c ended $rc without saying why: $(tail -n 2 "$case_dir/link-${refused[0]}.log" | tr '\n' ' ')"
  send_many a alice carol@c "to the one c" 10 "$case_dir/sends"
  until_true 20 once "${running[0]}" carol "to the one c" 10 ||
    fail "carol's spool in ${running[0]} holds $(spool_counts "${running[0]}" carol "to the one c"), not 10 10 10"
  [ "$(stored "${refused[0]}" carol "to the one c")" = 0 ] || fail "the refused home of the name c stored mail"
  link_stop "${running[0]}" || fail "c's link did not end cleanly on TERM"
  link_stop a && link_stop b || fail "a link did not end cleanly on TERM"
  pass "a second home linked as b refused (exit 1: \"$(grep -o 'another home runs a link under the name b' "$case_dir/link-twin.log")\"); 40 of 40 a→bob@b stored once in b, none in the second; of two links of the name c started together only ${running[0]}'s runs, 10 of 10 stored once there"
}

# A perch whose spool cannot be written (its spool.db a directory) beside a
# healthy one: the healthy perch's mail is stored at once; the broken one's
# comes back undeliverable with the reason after a bounded number of tries,
# and b's consumer is left with nothing unacknowledged.
case_broken_perch() {
  local windows_homes="b"  # with --windows
  server_start
  make_home a && make_home b
  join a alice && join b bob broken
  rm -f "$case_dir/b/lumery/broken/spool.db" && mkdir "$case_dir/b/lumery/broken/spool.db"
  link_start a && link_start b
  : >"$case_dir/sends"
  local i
  for i in 1 2 3 4 5; do
    in_home a send --from alice bob@b "healthy $i" >>"$case_dir/sends" 2>&1 || true
    in_home a send --from alice broken@b "broken $i" >>"$case_dir/sends" 2>&1 || true
  done
  expect_told_queued "$case_dir/sends" b 10
  local begun
  begun=$(now_ms)
  until_true 10 once b bob "healthy " 5 || fail "bob's spool holds $(spool_counts b bob "healthy ") (rows ids bodies), not 5 5 5"
  local healthy_in
  healthy_in=$(seconds_since "$begun")
  refused_on_a() {
    sqlite3 -readonly -cmd '.timeout 3000' "$case_dir/a/link/outbox.db" \
      "SELECT count(*) FROM receipts WHERE recipient = 'broken@b' AND state = 3 AND reason LIKE '%cannot be written%'"
  }
  until_true 60 eval '[ "$(refused_on_a)" = 5 ]' || fail "a was told $(refused_on_a) of 5 to broken@b are undeliverable"
  local refused_in
  refused_in=$(seconds_since "$begun")
  stored_on_a() {
    sqlite3 -readonly -cmd '.timeout 3000' "$case_dir/a/link/outbox.db" \
      "SELECT count(*) FROM receipts WHERE recipient = 'bob@b' AND state = 2"
  }
  until_true 10 eval '[ "$(stored_on_a)" = 5 ]' || fail "a was told $(stored_on_a) of 5 to bob@b are stored"
  until_true 20 settled a b || fail "a's outbox or b's consumer is not empty: $(link_status a) $(link_status b)"
  link_stop a && link_stop b || fail "a link did not end cleanly on TERM"
  local reason
  reason=$(sqlite3 -readonly "$case_dir/a/link/outbox.db" "SELECT reason FROM receipts WHERE recipient = 'broken@b' LIMIT 1")
  pass "bob's 5 stored once within ${healthy_in} s; broken@b's 5 undeliverable after ${refused_in} s (\"${reason:0:60}...\"); nothing left unacknowledged"
}

# b's permissions lack the line for making a's stream: b's receipts to a
# still go out (a's stream is there), and no mail waits for them.
case_sender_unlisted() {
  local windows_homes="b"  # with --windows
  local no_create=b:a
  server_start
  make_home a && make_home b
  join a alice && join b bob
  link_start a && link_start b
  : >"$case_dir/sends"
  send_many a alice bob@b "from a" 20 "$case_dir/sends"
  send_many b bob alice@a "from b" 5 "$case_dir/sends"
  expect_told_queued "$case_dir/sends" b 20
  until_true 20 once b bob "from a" 20 || fail "bob's spool holds $(spool_counts b bob "from a"), not 20 20 20"
  until_true 20 once a alice "from b" 5 || fail "alice's spool holds $(spool_counts a alice "from b"), not 5 5 5"
  stored_on_a() {
    sqlite3 -readonly -cmd '.timeout 3000' "$case_dir/a/link/outbox.db" \
      "SELECT count(*) FROM receipts WHERE recipient = 'bob@b' AND state = 2"
  }
  until_true 20 eval '[ "$(stored_on_a)" = 20 ]' || fail "a was told $(stored_on_a) of 20 are stored"
  until_true 20 settled a b || fail "a's outbox or b's consumer is not empty: $(link_status a) $(link_status b)"
  link_stop a && link_stop b || fail "a link did not end cleanly on TERM"
  pass "without b's line for a's stream: 20 a→b stored once and a told stored for all 20; 5 b→a stored once; nothing waits"
}

# raw_publish USER SUBJECT HEADER... -- BODY: one publish in the NATS client
# protocol over bash's /dev/tcp, as USER, waiting for the server's PONG.
raw_publish() {
  local user=$1 subject=$2
  shift 2
  local headers="NATS/1.0"$'\r\n'
  while [ "$1" != -- ]; do headers+="$1"$'\r\n'; shift; done
  shift
  headers+=$'\r\n'
  local body=$1 password
  password=$(cat "$case_dir/secrets/$user")
  local host=${raw_server:-$server_url}
  host=${host#nats://}
  exec {conn}<>"/dev/tcp/${host%:*}/${host##*:}"
  local line reply=
  read -r -t 5 line <&"$conn" || true # INFO
  printf 'CONNECT {"verbose":false,"pedantic":false,"headers":true,"user":"%s","pass":"%s"}\r\n' \
    "$user" "$password" >&"$conn"
  printf 'HPUB %s %d %d\r\n%s%s\r\nPING\r\n' "$subject" "${#headers}" $((${#headers} + ${#body})) \
    "$headers" "$body" >&"$conn"
  while read -r -t 5 line <&"$conn"; do
    line=${line%$'\r'}
    echo "$line" >>"$case_dir/raw.log"
    case $line in PONG) reply=ok; break ;; -ERR*) break ;; esac
  done
  exec {conn}>&-
  [ "$reply" = ok ]
}

# raw_request USER SUBJECT BODY: one request in the NATS client protocol, as
# USER; prints the reply's body (a JetStream API answer is one line of JSON).
raw_request() {
  local user=$1 subject=$2 body=$3 password
  password=$(cat "$case_dir/secrets/$user")
  local host=${raw_server:-$server_url}
  host=${host#nats://}
  exec {conn}<>"/dev/tcp/${host%:*}/${host##*:}"
  local line answer=
  read -r -t 5 line <&"$conn" || true # INFO
  printf 'CONNECT {"verbose":false,"pedantic":false,"headers":true,"user":"%s","pass":"%s"}\r\n' \
    "$user" "$password" >&"$conn"
  printf 'SUB _INBOX_%s.raw 1\r\nPUB %s _INBOX_%s.raw %d\r\n%s\r\n' "$user" "$subject" "$user" "${#body}" \
    "$body" >&"$conn"
  while read -r -t 5 line <&"$conn"; do
    line=${line%$'\r'}
    echo "$line" >>"$case_dir/raw.log"
    case $line in
      MSG*) read -r -t 5 answer <&"$conn" || true; break ;;
      PING) printf 'PONG\r\n' >&"$conn" ;;
      -ERR*) break ;;
    esac
  done
  exec {conn}>&-
  answer=${answer%$'\r'}
  [ -n "$answer" ] && printf '%s\n' "$answer"
}
# The number of messages a stream holds, asked as USER: stream_messages USER STREAM.
stream_messages() { raw_request "$1" "\$JS.API.STREAM.INFO.$2" "" | grep -o '"messages":[0-9]*' | cut -d: -f2; }

case_wrong_password() {
  local windows_homes="a"  # with --windows
  server_start
  printf 'not-the-password\n' >"$case_dir/wrong"
  make_home a a a "$case_dir/wrong"
  local begun rc=0
  begun=$(now_ms)
  link_once a "$case_dir/link-a.log" || rc=$?
  local took
  took=$(seconds_since "$begun")
  [ "$rc" = 1 ] || fail "lumo link run exited $rc, not 1 ($took s)"
  [ "$(($(now_ms) - begun))" -lt 5000 ] || fail "lumo link run took $took s to give up"
  grep -Eqi 'authori[sz]ation|authentication' "$case_dir/link-a.log" ||
    fail "the message names no authorization failure: $(head -n 2 "$case_dir/link-a.log" | tr '\n' ' ')"
  pass "exit 1 after ${took} s: $(grep -Ei 'authori[sz]ation|authentication' "$case_dir/link-a.log" | head -n 1)"
}

# A home linked with more copies than the server can keep: lumo link run
# stops at once, saying so.
case_replicas() {
  local windows_homes="a"  # with --windows
  server_start
  link_options=(--replicas 3)
  make_home a
  join a alice
  local begun rc=0
  begun=$(now_ms)
  link_once a "$case_dir/link-a.log" || rc=$?
  local took
  took=$(seconds_since "$begun")
  [ "$rc" = 1 ] || fail "lumo link run with 3 copies on one server exited $rc, not 1 ($took s)"
  grep -q 'cannot keep the stream LUMO-a with 3 copies' "$case_dir/link-a.log" ||
    fail "the message does not say why: $(head -n 2 "$case_dir/link-a.log" | tr '\n' ' ')"
  link_options=(--replicas 1)
  make_home a
  link_start a
  until_true 20 consumer_drained a || fail "with --replicas 1 the link made no consumer: $(tail -n 2 "$case_dir/link-a.log" | tr '\n' ' ')"
  link_stop a || fail "a's link did not end cleanly on TERM"
  pass "3 copies on one server: exit 1 after ${took} s ($(grep -o 'the server cannot keep[^;]*' "$case_dir/link-a.log" | head -n 1)); with --replicas 1 it runs"
}

# The deployment where homes make no streams or consumers (docs/distributed.md):
# an administrator's link (user admin, every permission) makes each home's
# stream and consumer and the presence bucket with lumo link prepare; each
# home's user may publish only as itself, read only through its own consumer
# and inbox, write only its own presence entry. On a current nats-server
# (Debian 13's, scripts/nats-current.sh; else the one here, said so), home a
# cannot read, source or mirror b's stream, nor publish as b; adding the
# home d adds d's user alone. Beside them, c has the permissions homes had
# before (it may make its own stream): on a current server it copies b's mail.
recipe_user() {
  cat <<EOF
  {user: $1, password: "$(cat "$case_dir/secrets/$1")", permissions: {
    publish: {allow: ["lumo.*.*.$1", "\$JS.API.INFO", "\$JS.API.STREAM.INFO.LUMO-$1",
      "\$JS.API.CONSUMER.INFO.LUMO-$1.home-$1", "\$JS.API.CONSUMER.MSG.NEXT.LUMO-$1.home-$1",
      "\$JS.ACK.LUMO-$1.home-$1.>", "\$JS.API.STREAM.NAMES", "\$JS.API.STREAM.INFO.KV_lumo-presence",
      "\$KV.lumo-presence.$1",
      "\$JS.API.CONSUMER.CREATE.KV_lumo-presence", "\$JS.API.CONSUMER.CREATE.KV_lumo-presence.>",
      "\$JS.API.CONSUMER.DELETE.KV_lumo-presence.>", "\$JS.FC.KV_lumo-presence.>"]},
    subscribe: {allow: ["_INBOX_$1.>"]}}}
EOF
}
case_admin_made() {
  local windows_homes="b admin"  # with --windows
  local current which
  if current=$(scripts/nats-current.sh 2>"$case_dir/nats-current.err"); then
    local nats=$current
  else
    echo "  admin-made: no current nats-server ($(cat "$case_dir/nats-current.err")); the cases run on $("$nats" --version)" >&2
  fi
  which=$("$nats" --version)
  server_users # c's user, with the permissions of before
  local home
  for home in a b d admin; do printf 'pw-%s-%s\n' "$home" "$RANDOM$RANDOM" >"$case_dir/secrets/$home"; done
  write_conf() {
    {
      echo "jetstream { store_dir: \"$case_dir/store\", max_file_store: 1G, max_memory_store: 64M }"
      echo "authorization { users = ["
      echo "  {user: admin, password: \"$(cat "$case_dir/secrets/admin")\"}"
      for home in "$@"; do recipe_user "$home"; done
      sed -n '/{user: c,/,/subscribe:/p' "$case_dir/users.conf"
      echo "] }"
    } >"$case_dir/server.conf"
  }
  write_conf a b
  server_start
  make_home admin admin admin
  in_home admin link prepare a b >"$case_dir/prepared" 2>&1 || fail "lumo link prepare a b failed: $(cat "$case_dir/prepared")"
  make_home a && make_home b && make_home c
  join a alice && join b bob && join c carol
  link_start a && link_start b
  : >"$case_dir/sends"
  send_many a alice bob@b "recipe a to b" 20 "$case_dir/sends"
  send_many b bob alice@a "recipe b to a" 5 "$case_dir/sends"
  expect_told_queued "$case_dir/sends" b 20
  until_true 30 once b bob "recipe a to b" 20 || fail "bob's spool holds $(spool_counts b bob "recipe a to b"), not 20 20 20"
  until_true 30 once a alice "recipe b to a" 5 || fail "alice's spool holds $(spool_counts a alice "recipe b to a"), not 5 5 5"
  until_true 30 settled a b || fail "a's outbox or b's consumer is not empty: $(link_status a) $(link_status b)"
  # Each home keeps its presence (and so its name) with these permissions.
  lists_both() { in_home a list --all-homes --json | grep -q '"home":"a".*"home":"b"'; }
  until_true 20 lists_both || fail "list --all-homes in a shows $(in_home a list --all-homes --json 2>&1 | head -c 200)"
  ! grep -q "list --all-homes will not show" "$case_dir"/link-*.log || fail "a link may not write its presence: $(grep -h "will not show" "$case_dir"/link-*.log | head -n 1)"
  local held
  held=$(stream_messages b LUMO-b)
  [ "${held:-0}" -ge 1 ] || fail "b cannot see its own stream: $held"

  # What a may not do to b's mail: each request goes unanswered (the server
  # refuses the permission), and b's stream is as it was.
  local source='{"name":"STEAL","storage":"file","sources":[{"name":"LUMO-b"}]}'
  local mirror='{"name":"STEAL","storage":"file","mirror":{"name":"LUMO-b"}}'
  local attempts=(
    "read b's stream with a consumer of its own|\$JS.API.CONSUMER.CREATE.LUMO-b|{\"stream_name\":\"LUMO-b\",\"config\":{\"deliver_policy\":\"all\",\"ack_policy\":\"none\"}}"
    "take from b's consumer|\$JS.API.CONSUMER.MSG.NEXT.LUMO-b.home-b|{\"batch\":1,\"no_wait\":true}"
    "get a message of b's stream|\$JS.API.STREAM.MSG.GET.LUMO-b|{\"seq\":1}"
    "get one directly|\$JS.API.DIRECT.GET.LUMO-b|{\"seq\":1}"
    "make a stream that sources b's|\$JS.API.STREAM.CREATE.STEAL|$source"
    "make a stream that mirrors b's|\$JS.API.STREAM.CREATE.STEAL|$mirror"
    "make its own stream sourcing b's|\$JS.API.STREAM.CREATE.LUMO-a|{\"name\":\"LUMO-a\",\"subjects\":[\"lumo.a.>\"],\"sources\":[{\"name\":\"LUMO-b\"}]}"
    "change the presence bucket to source b's|\$JS.API.STREAM.UPDATE.KV_lumo-presence|{\"name\":\"KV_lumo-presence\",\"subjects\":[\"\$KV.lumo-presence.>\"],\"sources\":[{\"name\":\"LUMO-b\"}]}"
    "remove b's stream|\$JS.API.STREAM.DELETE.LUMO-b|"
  )
  local attempt what subject body answered=()
  for attempt in "${attempts[@]}"; do
    IFS='|' read -r what subject body <<<"$attempt"
    local answer
    answer=$(raw_request a "$subject" "$body" || true)
    [ -z "$answer" ] || answered+=("$what: $answer")
  done
  [ ${#answered[@]} = 0 ] || fail "a was answered: ${answered[*]:0:2}"
  raw_publish a "lumo.b.bob.b" "Lumo-From: bob" -- "as b" && fail "a published as b into b's stream"
  raw_publish a "lumo.a.alice.b" "Lumo-From: bob" -- "as b" && fail "a published as b into its own stream"
  [ "$(stream_messages b LUMO-b)" = "$held" ] || fail "b's stream went from $held to $(stream_messages b LUMO-b) messages"
  local refusals
  refusals=$(grep -c 'Violation - User "a"' "$case_dir/server.log" || true)
  [ "${refusals:-0}" -ge ${#attempts[@]} ] || fail "the server logged $refusals refusals for a, not ${#attempts[@]} or more"

  # The permissions of before: c may make its own stream, and makes it source b's.
  local copied
  raw_request c '$JS.API.STREAM.CREATE.LUMO-c' '{"name":"LUMO-c","subjects":["lumo.c.>"],"storage":"file","sources":[{"name":"LUMO-b"}]}' >/dev/null || true
  sleep 1
  copied=$(stream_messages c LUMO-c)
  case $which in
    *v2.9.*) ;;  # the header each message carries keeps it out of another stream there
    *) [ "${copied:-0}" -ge 1 ] || fail "with the permissions of before c copied ${copied:-no} messages of b's stream; the case shows nothing" ;;
  esac

  # Adding d: its user alone, then the administrator's prepare. What a sent
  # to d before waits in a's outbox until then.
  : >"$case_dir/early"
  in_home a send --from alice dora@d "before d was prepared" >>"$case_dir/early" 2>&1 || true
  expect_told_queued "$case_dir/early" d 1
  sleep 1
  outbox_empty a && fail "a's message for d, a home with no stream yet, left a's outbox"
  cp "$case_dir/server.conf" "$case_dir/server-before.conf"
  write_conf a b d
  kill -HUP "$server_pid"
  local block_a_before block_a_after
  block_a_before=$(sed -n '/{user: a,/,/subscribe:/p' "$case_dir/server-before.conf")
  block_a_after=$(sed -n '/{user: a,/,/subscribe:/p' "$case_dir/server.conf")
  [ "$block_a_before" = "$block_a_after" ] || fail "adding d changed a's permissions"
  reloaded() { grep -q 'Reloaded server configuration' "$case_dir/server.log"; }
  until_true 10 reloaded || fail "the server did not take d's user"
  in_home admin link prepare d >>"$case_dir/prepared" 2>&1 || fail "lumo link prepare d failed: $(tail -n 2 "$case_dir/prepared")"
  make_home d
  join d dora
  link_start d
  send_many a alice dora@d "to the new home" 5 "$case_dir/sends"
  until_true 30 once d dora "to the new home" 5 || fail "dora's spool holds $(spool_counts d dora "to the new home"), not 5 5 5"
  until_true 30 once d dora "before d was prepared" 1 ||
    fail "the message sent before d was prepared is $(spool_counts d dora "before d was prepared") in dora's spool"
  until_true 20 settled a d || fail "a's outbox or d's consumer is not empty: $(link_status a) $(link_status d)"
  link_stop a && link_stop b && link_stop d || fail "a link did not end cleanly on TERM"
  pass "${which}: homes' streams and consumers made by lumo link prepare; 20 a→b and 5 b→a stored once; a's ${#attempts[@]} tries at b's mail (read, take, get, source, mirror, change the bucket, remove) and 2 publishes as b refused; with the permissions of before c copied ${copied:-0} of b's messages; d added with its own user alone: 5 a→d stored once, and the 1 sent before d was prepared"
}

case_foreign_home() {
  local windows_homes="impostor"  # with --windows
  server_start
  make_home a && make_home b
  join a alice && join b bob
  # b's consumer exists, and mail waits in it.
  link_start b
  until_true 10 consumer_drained b || fail "b's link made no consumer"
  link_stop b || fail "b's link did not end cleanly on TERM"
  link_start a
  : >"$case_dir/sends"
  send_many a alice bob@b "not for a" 3 "$case_dir/sends"
  expect_told_queued "$case_dir/sends" b 3
  until_true 20 outbox_empty a || fail "a's outbox did not empty"
  # What waits for b (bundles: 1 to 3 server messages), untaken.
  local waiting_before
  waiting_before=$(link_status b | json_number waiting)
  # A home that calls itself b but signs in as user a.
  make_home impostor b a "$case_dir/secrets/a"
  join impostor bob
  local begun rc=0
  begun=$(now_ms)
  link_once impostor "$case_dir/link-impostor.log" || rc=$?
  local took
  took=$(seconds_since "$begun")
  [ "$rc" = 1 ] || fail "lumo link run as b with a's credentials exited $rc, not 1 ($took s)"
  grep -qi 'permission' "$case_dir/link-impostor.log" ||
    fail "the message names no permission: $(head -n 2 "$case_dir/link-impostor.log" | tr '\n' ' ')"
  [ "$(stored impostor bob "not for a")" = 0 ] || fail "the impostor stored b's mail"
  local status
  status=$(link_status b)
  [ "${waiting_before:-0}" -ge 1 ] && [ "$(echo "$status" | json_number waiting)" = "$waiting_before" ] &&
    [ "$(echo "$status" | json_number unacknowledged)" = 0 ] ||
    fail "b's consumer no longer holds its 3 messages untaken: $status"
  link_start b
  until_true 20 once b bob "not for a" 3 || fail "b's own link then stored $(spool_counts b bob "not for a")"
  link_stop b && link_stop a || fail "a link did not end cleanly on TERM"
  pass "exit 1 after ${took} s ($(grep -io 'permissions\? violation[^;]*' "$case_dir/link-impostor.log" | head -n 1)); b's 3 messages stayed on the server, then reached b's own link once"
}

# A server that still holds the one stream of every home's mail, "LUMO" (as
# links made it before each home had a stream of its own): links use it, and
# make no stream of their own, which the server would refuse.
case_shared_stream() {
  local windows_homes="a"  # with --windows
  shared_stream=1
  server_start
  local config='{"name":"LUMO","subjects":["lumo.>"],"retention":"limits","storage":"file","max_age":1209600000000000,"duplicate_window":1200000000000}'
  local made
  made=$(raw_request a '$JS.API.STREAM.CREATE.LUMO' "$config")
  case $made in *'"error"'* | '') fail "the shared stream could not be made: $made" ;; esac
  make_home a && make_home b
  join a alice && join b bob
  link_start a && link_start b
  : >"$case_dir/sends"
  send_many a alice bob@b "shared a to b" 5 "$case_dir/sends"
  send_many b bob alice@a "shared b to a" 5 "$case_dir/sends"
  expect_told_queued "$case_dir/sends" b 5
  expect_told_queued "$case_dir/sends" a 5
  until_true 20 once b bob "shared a to b" 5 || fail "bob's spool holds $(spool_counts b bob "shared a to b")"
  until_true 20 once a alice "shared b to a" 5 || fail "alice's spool holds $(spool_counts a alice "shared b to a")"
  until_true 20 settled a b || fail "a's outbox or b's consumer is not empty: $(link_status b)"
  until_true 20 settled b a || fail "b's outbox or a's consumer is not empty: $(link_status a)"
  local held
  held=$(stream_messages a LUMO)
  [ "${held:-0}" -ge 10 ] || fail "the shared stream holds ${held:-no} messages, not the 10 sent and their receipts"
  local own
  own=$(raw_request a '$JS.API.STREAM.INFO.LUMO-a' "")
  case $own in *'"code":404'*) ;; *) fail "a made a stream of its own beside the shared one: $own" ;; esac
  link_stop a && link_stop b || fail "a link did not end cleanly on TERM"
  pass "5 each way through the shared stream ($held messages with the receipts), no stream of a home's own made"
}

# A stream named for b that holds other subjects than b's mail: b's link
# says so and ends, rather than read from it.
case_stranger_stream() {
  local windows_homes="b"  # with --windows
  server_start
  local made
  made=$(raw_request a '$JS.API.STREAM.CREATE.LUMO-b' '{"name":"LUMO-b","subjects":["lumo.b.bob.>"],"storage":"file"}')
  case $made in *'"error"'* | '') fail "the stream could not be made: $made" ;; esac
  make_home b
  join b bob
  local rc=0
  link_once b "$case_dir/link-b.log" || rc=$?
  [ "$rc" = 1 ] || fail "lumo link run exited $rc, not 1"
  grep -q 'LUMO-b on the server holds subjects other than lumo.b.>' "$case_dir/link-b.log" ||
    fail "the message does not say what is wrong: $(head -n 2 "$case_dir/link-b.log" | tr '\n' ' ')"
  pass "exit 1: $(grep -o 'the stream LUMO-b[^;]*' "$case_dir/link-b.log" | head -n 1)"
}

# b in its own network namespace, joined to this one by a veth pair; the
# server listens on this side's veth address only. b's veth goes down for a
# few seconds while a sends and b works through a backlog.
case_netns() {
  local windows_homes="b"  # with --windows
  local ns=lumolink$$ out=llk$$o in=llk$$i
  local net="10.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1))"
  if ip -4 addr show | grep -q "inet $net\."; then net="10.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1))"; fi
  ip netns add "$ns"
  echo "$ns" >"$case_dir/.netns"
  ip link add "$out" type veth peer name "$in"
  echo "$out" >"$case_dir/.veth"
  ip link set "$in" netns "$ns"
  ip addr add "$net.1/30" dev "$out"
  ip link set "$out" up
  ip netns exec "$ns" ip addr add "$net.2/30" dev "$in"
  ip netns exec "$ns" ip link set "$in" up
  ip netns exec "$ns" ip link set lo up
  netns=$ns
  server_start -1 "$net.1"
  link_options=(--insecure)
  make_home a && make_home b
  join a alice && join b bob
  link_start a
  : >"$case_dir/sends"
  send_many_in_background a alice bob@b "netns" 300 "$case_dir/sends"
  # b starts behind, so that the cut comes while it works through a backlog.
  sent_at_least() { [ "$(told_queued "$case_dir/sends" b)" -ge "$1" ]; }
  until_true 60 sent_at_least 120 || fail "a's sends are too slow: $(told_queued "$case_dir/sends" b) in 60 s"
  link_start b netns
  until_true 60 stored_at_least b bob "netns " 20 || fail "nothing reached bob in the namespace while a was sending"
  ip netns exec "$ns" ip link set "$in" down
  local at_cut
  at_cut=$(stored b bob "netns ")
  # Mail sent while the veth is down can only reach b after it is up again,
  # however far b got with the backlog (a slow start may have let it finish).
  : >"$case_dir/cut-sends"
  send_many a alice bob@b "cut" 20 "$case_dir/cut-sends"
  expect_told_queued "$case_dir/cut-sends" b 20
  sleep 4
  local during_cut
  during_cut=$(stored b bob "netns ")
  [ "$(stored b bob "cut ")" = 0 ] || fail "b got mail sent while its veth was down"
  local begun
  begun=$(now_ms)
  ip netns exec "$ns" ip link set "$in" up
  until_true 60 once b bob "cut " 20 || fail "after the veth came up bob's spool holds $(spool_counts b bob "cut ") of the 20 sent during the cut"
  local resumed
  resumed=$(seconds_since "$begun")
  wait_sender
  begun=$(now_ms)
  expect_told_queued "$case_dir/sends" b 300
  until_true 100 once b bob "netns " 300 || fail "after the cut bob's spool holds $(spool_counts b bob "netns ") (rows ids bodies), not 300 300 300"
  local all_in
  all_in=$(seconds_since "$begun")
  until_true 60 settled a b || fail "a's outbox or b's consumer is not empty: $(link_status a) $(link_status b)"
  once b bob "netns " 300 || fail "bob's spool holds $(spool_counts b bob "netns ") once the consumer was drained"
  link_stop b && link_stop a || fail "a link did not end cleanly on TERM"
  pass "b in its own namespace over a veth pair ($net.0/30): $at_cut stored when its veth went down, $during_cut after 4 s down; the 20 sent during the cut all there ${resumed} s after it came up; all 300 once, ${all_in} s after the last send (repeats dropped by the spool: $(repeats_of b))"
}

# ---------------------------------------------------------------- running them

failed=0
only=("$@")
# run_case NAME FUNCTION: the case runs in a subshell of its own, which ends
# the processes it started however it ends.
run_case() {
  if [ ${#only[@]} -gt 0 ] && [[ " ${only[*]} " != *" $1 "* ]]; then return 0; fi
  case_name=$1
  case_dir=$scratch/$1
  mkdir -p "$case_dir"
  (
    set -Eeuo pipefail
    server_url=
    link_options=()
    sleep 3600 &
    agent_pid=$!
    track "$agent_pid"
    trap 'echo "  $case_name: line $LINENO: \"$BASH_COMMAND\" failed" >&2' ERR
    trap 'end_tracked; end_namespaces "$case_dir"' EXIT
    "$2"
  ) &
  case_pid=$!
  local rc=0
  wait "$case_pid" || rc=$?
  case_pid=
  end_tracked
  end_namespaces "$case_dir"
  if [ ! -f "$case_dir/.result" ]; then
    echo "FAIL $case_name: stopped at an unexpected error (exit $rc; see above)"
    failed=1
  elif grep -q '^FAIL' "$case_dir/.result"; then
    failed=1
  fi
}

run_case both-ways case_both_ways
run_case receipts case_receipts
run_case kill-9 case_kill_9
run_case paused case_paused
run_case home-moved case_home_moved
run_case server-restart case_server_restart
run_case offline case_offline
run_case duplicates case_duplicates
run_case server-rebuilt case_server_rebuilt
run_case cluster case_cluster
run_case broken-perch case_broken_perch
run_case one-name case_one_name
run_case sender-unlisted case_sender_unlisted
run_case wrong-password case_wrong_password
run_case replicas case_replicas
run_case foreign-home case_foreign_home
run_case admin-made case_admin_made
run_case shared-stream case_shared_stream
run_case stranger-stream case_stranger_stream
if [ ${#only[@]} -gt 0 ] && [[ " ${only[*]} " != *" netns "* ]]; then
  :
elif [ "$(id -u)" -ne 0 ]; then
  echo "skip netns: needs root to make a network namespace"
elif ! ip netns add "lumolinkprobe$$" 2>/dev/null; then
  echo "skip netns: ip netns does not work here"
else
  ip netns delete "lumolinkprobe$$"
  run_case netns case_netns
fi

echo "linked homes: $(seconds_since "$started_ms") s in all"
exit "$failed"
