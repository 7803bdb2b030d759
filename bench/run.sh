#!/usr/bin/env bash
# Times lumo against floor programs that do only the unavoidable work of each
# operation (the same SQL, pragmas and frame), and writes the table into
# docs/performance.md.
#
#   bench/run.sh            full run: 100, 1,000 and 10,000 perches
#   bench/run.sh --quick    a few runs over 100 perches; checks that it works,
#                           prints the table, writes nothing
#   RUNS=N ROUNDS=R         runs per command per round, rounds of alternation
#   LUMO=path               time this binary instead of building one
#   BENCH_CPUS=0,1          the two processors every row is pinned to (taskset)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

quick=0
[[ "${1:-}" == "--quick" ]] && quick=1

# The build's packages and the bench's own tools, installed when missing (as
# root; otherwise the command to run is printed).
scripts/setup.sh hyperfine time python3 gcc nats-server libnats-dev strace util-linux

# Commands of a few milliseconds get more runs than those of seconds.
if ((quick)); then
  sizes=(100); runs=${RUNS:-3}; rounds=${ROUNDS:-1}; senders_each=2; fast_runs=$runs
else
  sizes=(100 1000 10000); runs=${RUNS:-3}; rounds=${ROUNDS:-2}; senders_each=10; fast_runs=${FAST_RUNS:-30}
fi

if [[ -n "${LUMO:-}" ]]; then
  lumo=$(realpath "$LUMO")
else
  cmake --preset release >/dev/null
  cmake --build --preset release --target lumo lumo-link >/dev/null
  lumo=$root/build/release/lumo
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/lumo-bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

bin=$work/bin
mkdir -p "$bin" "$work/results"
for prog in floor_version floor_send floor_list floor_list_walk floor_direct floor_wake floor_conversation make_home; do
  gcc -O2 -Wall -Wno-format-truncation -o "$bin/$prog" "bench/floor/$prog.c" -lsqlite3
done

load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# Every row runs on the same two processors, as CI and many users do: the
# timing tool and what it starts inherit the pinning.
cpus=${BENCH_CPUS:-0,1}
pin=(taskset -c "$cpus")
if ! "${pin[@]}" true 2>/dev/null; then
  echo "bench: cannot pin to processors $cpus; the rows run unpinned" >&2
  pin=()
  cpus="none (unpinned)"
fi
echo "$cpus" >"$work/results/cpus"

# bench NAME LUMO_CMD FLOOR_CMD [hyperfine options...]: alternates the two
# commands for $rounds rounds and keeps every time in results/NAME.times.
bench() {
  local name=$1 lumo_cmd=$2 floor_cmd=$3
  shift 3
  : >"$work/results/$name.lumo"
  : >"$work/results/$name.floor"
  for ((r = 0; r < rounds; r++)); do
    "${pin[@]}" hyperfine -N --style none --warmup "${warmup:-1}" --runs "$runs" "$@" \
      --export-json "$work/results/$name.json" "$lumo_cmd" "$floor_cmd" >/dev/null
    python3 - "$work/results/$name" <<'PY'
import json, sys
base = sys.argv[1]
data = json.load(open(base + ".json"))["results"]
for side, result in zip(("lumo", "floor"), data):
    with open(base + "." + side, "a") as out:
        out.writelines(f"{t}\n" for t in result["times"])
    # Processor time (user and system) per run, as the round's mean.
    with open(base + "." + side + "_cpu", "a") as out:
        out.write(f"{result['user'] + result['system']}\n")
PY
  done
}

# Peak resident memory in KiB (the largest home takes seconds per run: one run).
peak_kib() {
  /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -1
}

for n in "${sizes[@]}"; do
  mkdir -p "$work/h$n" && "$bin/make_home" "$work/h$n/lumery" "$n" spools
done
export ZET_HOME=$work/h100
lum100=$work/h100/lumery

# --- start-up
runs=$fast_runs bench version "$lumo --version" "$bin/floor_version"

# --- the prompt hook with no mail (it runs on every prompt); both commands
# read the payload through sh, which hyperfine 1.15 cannot give standard input.
# The session has a perch with an empty spool, as a session between messages.
printf '{"session_id":"bench-prompt","cwd":"/bench/prompt","source":"startup"}' |
  "$lumo" hook session-start >/dev/null
printf '{"session_id":"bench-prompt","hook_event_name":"UserPromptSubmit","prompt":"go"}' >"$work/prompt.json"
runs=$fast_runs bench prompt_no_mail "sh -c 'exec $lumo hook user-prompt-submit <$work/prompt.json'" \
  "sh -c 'exec $lumo --version <$work/prompt.json'"

# syncs NAME LUMO_CMD FLOOR_CMD: the fsync and fdatasync calls of one run of
# each, counted by strace, into results/NAME.syncs ("lumo floor").
syncs() {
  local name=$1 counts=()
  for cmd in "$2" "$3"; do
    # shellcheck disable=SC2086
    strace -f -qq -e trace=fsync,fdatasync -o "$work/strace.out" $cmd >/dev/null 2>&1 || true
    counts+=("$(grep -cE '(^|[0-9] +)(fsync|fdatasync)\(' "$work/strace.out" || true)")
  done
  echo "${counts[*]}" >"$work/results/$name.syncs"
}

# --- send to an offline perch whose spool exists
runs=$fast_runs bench send_offline "$lumo send --from bench-sender agent00003 hello" \
  "$bin/floor_send $lum100 agent00003 bench-sender hello"
syncs send_offline "$lumo send --from bench-sender agent00003 hello" "$bin/floor_send $lum100 agent00003 bench-sender hello"

# --- conversations: a send the sender's perch records (its id kept), and the
# sender's status over its 20 newest messages, each looked up where it went
runs=$fast_runs bench send_recorded "$lumo send --from agent00001 agent00003 hello" \
  "$bin/floor_conversation send $lum100 agent00003 agent00001 hello"
syncs send_recorded "$lumo send --from agent00001 agent00003 hello" \
  "$bin/floor_conversation send $lum100 agent00003 agent00001 hello"
for ((i = 0; i < 20; i++)); do "$lumo" send --from agent00004 "agent000$((10 + i))" "note $i" >/dev/null; done
runs=$fast_runs bench status_20 "$lumo status --from agent00004" "$bin/floor_conversation status $lum100 agent00004"

# --- list --json, cold: the counts file removed before every run, so every
# spool is opened and counted. The homes' spools are written the plain way,
# without the columns lumo adds: one list first gives them those columns, as
# the first list after an upgrade of lumo does once.
for n in "${sizes[@]}"; do
  ZET_HOME=$work/h$n "$lumo" list --json >/dev/null
done
for n in "${sizes[@]}"; do
  cold=(--prepare "rm -f $work/h$n/lumery/.spool-counts")
  if ((n >= 10000)); then
    # One run over 10,000 perches takes seconds: fewer, unwarmed runs.
    runs=2 rounds=1 warmup=0 bench "list_$n" "env ZET_HOME=$work/h$n $lumo list --json" "$bin/floor_list $work/h$n/lumery" \
      "${cold[@]}"
  else
    bench "list_$n" "env ZET_HOME=$work/h$n $lumo list --json" "$bin/floor_list $work/h$n/lumery" "${cold[@]}"
  fi
done

# --- list --json, warm: the counts file of the run before proves every count.
# The floor opens and closes each spool the plain way, which removes the
# spool's log files and with them the proof: it runs over a copy of the home.
warm_n=${sizes[-1]}
cp -a "$work/h$warm_n" "$work/h$warm_n-floor"
ZET_HOME=$work/h$warm_n "$lumo" list --json >/dev/null
runs=3 rounds=1 bench "list_warm_$warm_n" "env ZET_HOME=$work/h$warm_n $lumo list --json" \
  "$bin/floor_list $work/h$warm_n-floor/lumery"
rm -rf "$work/h$warm_n-floor"

# --- list --json, warm, against the least a proof-based count can do: each
# perch directory opened once, its record, ready file and the spool's file
# headers read. First with the spools as lumo left them, then after another
# SQLite writer (Python's module, which removes the log files when it
# closes) has stored a row in each, the counts taken again once.
ZET_HOME=$work/h$warm_n "$lumo" list --json >/dev/null
runs=3 rounds=1 bench "list_walk_$warm_n" "env ZET_HOME=$work/h$warm_n $lumo list --json" \
  "$bin/floor_list_walk $work/h$warm_n/lumery"
python3 - "$work/h$warm_n/lumery" <<'PY'
import glob, sqlite3, sys, time
for spool in glob.glob(sys.argv[1] + "/**/spool.db", recursive=True):
    db = sqlite3.connect(spool, timeout=5)
    db.execute("INSERT INTO messages (from_id, body, created_at) VALUES ('other-writer', 'hello', ?)",
               (int(time.time()),))
    db.commit()
    db.close()
PY
# A spool's files prove it by their heads once they have rested 3 s; the
# counts are taken again after that, as any list after a pause would.
sleep 4
ZET_HOME=$work/h$warm_n "$lumo" list --json >/dev/null
runs=3 rounds=1 bench "list_walk_other_$warm_n" "env ZET_HOME=$work/h$warm_n $lumo list --json" \
  "$bin/floor_list_walk $work/h$warm_n/lumery"

# --- one frame of top against one cold list over the same home: top reads
# every spool's summary (its newest rows and senders too), list only counts
top_n=1000
((quick)) && top_n=100
bench "top_once_$top_n" "env ZET_HOME=$work/h$top_n $lumo top --once" "env ZET_HOME=$work/h$top_n $lumo list --json" \
  --prepare "rm -f $work/h$top_n/lumery/.spool-counts"

# --- first list over fresh perches (no spools), against the warm figure
fresh_n=1000
((quick)) && fresh_n=100
mkdir -p "$work/fresh-template" "$work/h$fresh_n"
"$bin/make_home" "$work/fresh-template/lumery" "$fresh_n" fresh
[[ -d $work/h$fresh_n/lumery ]] || "$bin/make_home" "$work/h$fresh_n/lumery" "$fresh_n" spools
# Each run of a first list may create every spool: few runs.
runs=2 rounds=1 bench "first_list_$fresh_n" "env ZET_HOME=$work/fresh $lumo list --json" \
  "env ZET_HOME=$work/h$fresh_n $lumo list --json" \
  --prepare "sh -c 'rm -rf $work/fresh && cp -a $work/fresh-template $work/fresh'"
rm -rf "$work/fresh" && cp -a "$work/fresh-template" "$work/fresh"
ZET_HOME=$work/fresh "$lumo" list --json >/dev/null
fresh_written=$(find "$work/fresh" -newer "$work/fresh-template/lumery" -name 'spool.db*' | wc -l)

# --- doctor over the perches, against one list
bench "doctor_$fresh_n" "env ZET_HOME=$work/h$fresh_n $lumo doctor --json" \
  "env ZET_HOME=$work/h$fresh_n $lumo list --json" -i --prepare "rm -f $work/h$fresh_n/lumery/.spool-counts"

# --- direct delivery to a following receiver, and eight concurrent senders
direct=skipped
if "$lumo" inbox --help >/dev/null 2>&1; then
  direct=measured
  mkdir -p "$lum100/rx" "$lum100/floor-rx"
  : >"$lum100/rx/ready"
  "${pin[@]}" "$lumo" inbox --follow --json rx >/dev/null 2>&1 &
  pids+=($!)
  "${pin[@]}" "$bin/floor_direct" receive "$work/port" "$lum100/floor-rx" &
  pids+=($!)
  for _ in $(seq 100); do
    [[ -s $work/port ]] && python3 bench/table.py --registered "$lum100/.registry" rx && break
    sleep 0.05
  done
  sleep 0.5
  port=$(cat "$work/port")
  runs=$fast_runs bench send_direct "$lumo send --from bench-sender rx hello" "$bin/floor_direct send $port bench-sender hello"
  burst() {
    echo "for s in 1 2 3 4 5 6 7 8; do (for m in \$(seq $senders_each); do $1 >/dev/null; done) & done; wait"
  }
  bench send_concurrent "bash -c '$(burst "$lumo send --from bench-sender rx hello")'" \
    "bash -c '$(burst "$bin/floor_direct send $port bench-sender hello")'"
fi

# --- mail to a waiting session: send until the waiting hook's exit 2
wake_runs=$fast_runs
((quick)) && wake_runs=3
for ((r = 0; r < rounds; r++)); do
  "${pin[@]}" python3 bench/wake.py "$lumo" "$bin" "$lum100" "$work/results" "$wake_runs"
done

# --- the tool server: a send per call in one process, start-up to its first answer
mcp_calls=1000
((quick)) && mcp_calls=100
"${pin[@]}" python3 bench/mcp_calls.py calls "$lumo" agent00003 "$mcp_calls" "$work/results/mcp_send"
"${pin[@]}" python3 bench/mcp_calls.py piped "$lumo" agent00003 "$mcp_calls" "$work/results/mcp_piped"
"${pin[@]}" python3 bench/mcp_calls.py startup "$lumo" "$fast_runs" "$work/results/mcp_start"
# A channel host is told of new mail by a notice line: a send until that line,
# against the same send alone.
"${pin[@]}" python3 bench/mcp_calls.py notice "$lumo" "$fast_runs" "$work/results/mcp_notice"
cp "$work/results/mcp_send.times" "$work/results/mcp_send_cli.lumo"
# The server's perch records what it sends, as a CLI sender with a perch does.
cp "$work/results/send_recorded.lumo" "$work/results/mcp_send_cli.floor"
cp "$work/results/mcp_send.times" "$work/results/mcp_send_floor.lumo"
cp "$work/results/send_recorded.floor" "$work/results/mcp_send_floor.floor"

# --- the link between homes: one message PERCH@HOME at a time through a
# nats-server on 127.0.0.1, and a backlog, each against the client library alone
link_runs=$fast_runs
link_count=10000
link_idle=30
link_rounds=5
if ((quick)); then link_runs=5; link_count=500; link_idle=5; link_rounds=2; fi
if command -v nats-server >/dev/null && [[ -x "$(dirname "$lumo")/lumo-link" ]]; then
  gcc -O2 -Wall -o "$bin/floor_link" bench/floor/floor_link.c -lnats -lsqlite3
  gcc -O2 -Wall -o "$bin/floor_link_design" bench/floor/floor_link_design.c -lnats -lsqlite3
  "${pin[@]}" python3 bench/link.py "$lumo" "$bin" "$work" "$work/results" "$link_runs" "$link_count" "$link_idle" "$link_rounds"
  echo "$link_count" >"$work/results/link.count"
fi

# --- the page of lumo web over 100 perches: its first load and a live update,
# against one `top --once` (and a send followed by one `top --once`)
"${pin[@]}" python3 bench/web.py "$lumo" "$work/h100" "$work/results" "$fast_runs"

# --- peak memory of list over the largest home
big=${sizes[-1]}
mem_lumo=$(ZET_HOME=$work/h$big peak_kib "$lumo" list --json)
mem_floor=$(peak_kib "$bin/floor_list" "$work/h$big/lumery")

load_after=$(cut -d' ' -f1-3 /proc/loadavg)

python3 bench/table.py "$work/results" "$quick" "$direct" "$senders_each" "$fresh_n" "$fresh_written" \
  "$big" "$mem_lumo" "$mem_floor" "$load_before" "$load_after" "$runs" "$rounds" "$fast_runs" "$warm_n" "$top_n"
