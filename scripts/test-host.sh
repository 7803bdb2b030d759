#!/usr/bin/env bash
# Checks the hook settings lumo writes against the real agent host's CLI.
# Installs the pinned release of the host from the npm registry into the build
# tree (no global install, its install scripts not run: the native program is
# called directly), then, in scratch directories for the user's home, the
# host's user directory (CLAUDE_CONFIG_DIR) and a project:
#   - for the user, project and local scopes: shows that `claude doctor`
#     reads that settings file (a planted invalid entry is reported), runs
#     `lumo hook install`, and requires `claude doctor` to find no invalid
#     settings;
#   - uninstalls everywhere and requires every file to hold the same settings
#     as before (JSON compared by node; the layout is lumo's own);
#   - installs for the user again and lets the host start a session
#     (`claude -p`): its debug log and transcript must show lumo's start hook
#     ending with status 0, its note in the session and the perch id taken as
#     the session's title;
#   - runs two interactive sessions in tmux with lumo's hooks and tool server,
#     the model played by tests/host/stand_in_model.py on 127.0.0.1: one perch
#     per session across hooks and tools, a message sent with the send tool
#     wakes the idle peer and is seen once, the answer wakes the sender, /clear
#     keeps the perch, none is held after both exit; prints the wake latency
#     (median and max over 10 wakes).
# Offline: no login, no model call (the host's requests go to stand-ins on
# 127.0.0.1), no traffic but the registry's.
set -euo pipefail
cd "$(dirname "$0")/.."

host_version=2.1.348
source_dir=$PWD
build_dir=$PWD/build/release
host_dir=$PWD/build/host-cli
lumo=$build_dir/lumo
claude=$host_dir/node_modules/@anthropic-ai/claude-code-linux-x64/claude

# Node with npm, from Debian when no other is there (a node that brings its
# own npm conflicts with Debian's npm package).
command -v npm >/dev/null || scripts/setup.sh nodejs npm
[ -x "$lumo" ] || scripts/build.sh

installed_version() {
  node -p "require('$host_dir/node_modules/@anthropic-ai/claude-code/package.json').version" 2>/dev/null || true
}
if [ ! -x "$claude" ] || [ "$(installed_version)" != "$host_version" ]; then
  mkdir -p "$host_dir"
  npm install --prefix "$host_dir" --no-audit --no-fund --ignore-scripts --loglevel=error \
    "@anthropic-ai/claude-code@$host_version" >&2
fi
[ -x "$claude" ] || { echo "test-host: no native host program at $claude" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export ZET_HOME=$scratch/zet
export HOME=$scratch/home
export CLAUDE_CONFIG_DIR=$scratch/host-config
export DISABLE_AUTOUPDATER=1 CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1
unset CLAUDE_ENV_FILE ANTHROPIC_API_KEY
project=$scratch/project
mkdir -p "$HOME" "$CLAUDE_CONFIG_DIR" "$project/.claude"
cd "$project"

declare -A files=(
  [user]=$CLAUDE_CONFIG_DIR/settings.json
  [project]=$project/.claude/settings.json
  [local]=$project/.claude/settings.local.json
)
# Each file holds someone else's settings and hook before lumo's come.
for scope in user project local; do
  cat >"${files[$scope]}" <<JSON
{
  "env": {"FROM_SCOPE": "$scope"},
  "hooks": {
    "Stop": [{"matcher": "", "hooks": [{"type": "command", "command": "true", "timeout": 5}]}]
  }
}
JSON
  cp "${files[$scope]}" "$scratch/$scope.before"
done

doctor() { "$claude" doctor </dev/null 2>&1; }

# The section `claude doctor` prints for rejected entries, empty when none.
invalid_settings() {
  doctor | awk '/^Invalid settings/ {on = 1; print; next} on && /^$/ {on = 0} on {print}'
}

failed=0
for scope in user project local; do
  file=${files[$scope]}
  # The host reads this file: an entry it must reject is reported there.
  cp "$file" "$scratch/probe.keep"
  printf '{"hooks": {"Stop": [{"hooks": [{"type": "command", "command": "x", "args": "not a list"}]}]}}\n' >"$file"
  if ! invalid_settings | grep -qF "$file"; then
    echo "test-host: the host does not read $file (the $scope scope)" >&2
    failed=1
  fi
  cp "$scratch/probe.keep" "$file"

  "$lumo" hook install "--$scope" >/dev/null 2>"$scratch/install.err"
  grep -q '"args"' "$file" || { echo "test-host: no exec-form entry in $file" >&2; failed=1; }
  grep -q '"asyncRewake": true' "$file" || { echo "test-host: no waking entry in $file" >&2; failed=1; }
done

verdict=$(invalid_settings)
if [ -n "$verdict" ]; then
  echo "test-host: claude doctor rejects what lumo wrote:" >&2
  echo "$verdict" >&2
  failed=1
fi

for scope in user project local; do
  "$lumo" hook uninstall "--$scope" >/dev/null
  if ! node -e 'const fs = require("fs"); const [a, b] = process.argv.slice(1).map(f => JSON.parse(fs.readFileSync(f, "utf8")));
                require("assert").deepStrictEqual(a, b);' "$scratch/$scope.before" "${files[$scope]}" 2>/dev/null; then
    echo "test-host: uninstall left ${files[$scope]} changed:" >&2
    diff "$scratch/$scope.before" "${files[$scope]}" >&2 || true
    failed=1
  fi
done

# A session the host starts runs lumo's start hook: the session gets lumo's
# note, the perch id becomes its title, and the perch is taken. No model is
# asked: the host's requests go to a stand-in on 127.0.0.1 that refuses them,
# and the host is ended once the start hook's answer is in its debug log.
session_start_check() {
  "$lumo" hook install --user >/dev/null
  python3 - "$scratch/api.port" 2>"$scratch/api.log" <<'PY' &
import http.server, json, sys
class Refuse(http.server.BaseHTTPRequestHandler):
    def refuse(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        body = json.dumps({"type": "error", "error": {"type": "authentication_error", "message": "no model here"}}).encode()
        self.send_response(401)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST = refuse
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Refuse)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
server.serve_forever()
PY
  local api=$! host port="" log="" waited
  for _ in $(seq 100); do
    [ -s "$scratch/api.port" ] && port=$(cat "$scratch/api.port") && break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    echo "test-host: the local stand-in for the model did not start" >&2
    kill "$api" 2>/dev/null
    return 1
  fi
  ANTHROPIC_BASE_URL=http://127.0.0.1:$port ANTHROPIC_API_KEY=sk-local-stand-in \
    "$claude" -p "hello" --debug </dev/null >"$scratch/host.out" 2>&1 &
  host=$!
  for waited in $(seq 300); do
    log=$(ls "$CLAUDE_CONFIG_DIR"/debug/*.txt 2>/dev/null | head -1)
    [ -n "$log" ] && grep -q "SessionStart:startup .* finished with status" "$log" &&
      grep -q "Hook SessionStart .* provided" "$log" && break
    sleep 0.1
  done
  sleep 0.5
  kill "$host" "$api" 2>/dev/null
  wait "$host" "$api" 2>/dev/null
  "$lumo" hook uninstall --user >/dev/null

  local id
  id=$("$lumo" list --json | python3 -c 'import json, sys
listed = json.load(sys.stdin)
perches = listed.get("online", []) + listed.get("offline", [])
print(perches[0]["id"] if len(perches) == 1 else "")' 2>/dev/null)
  if [ -z "$id" ]; then
    echo "test-host: the host's session did not take exactly one perch" >&2
    "$lumo" list >&2
    [ -n "$log" ] && grep -i "hook" "$log" | tail -20 >&2
    return 1
  fi
  local problems=0
  grep -q "SessionStart:startup .* finished with status 0" "$log" ||
    { echo "test-host: the start hook did not end with status 0" >&2; problems=1; }
  grep -q "provided sessionTitle (${#id} chars)" "$log" ||
    { echo "test-host: the host took no title of ${#id} characters from the start hook" >&2; problems=1; }
  grep -h '"hook_additional_context"' "$CLAUDE_CONFIG_DIR"/projects/*/*.jsonl 2>/dev/null | grep -F "\\\"$id\\\"" >/dev/null ||
    { echo "test-host: lumo's note naming $id is not in the session" >&2; problems=1; }
  if [ "$problems" != 0 ]; then
    grep -i "hook" "$log" | tail -20 >&2
    return 1
  fi
  echo "test-host: a session the host started took perch $id, with lumo's note and the perch as its title"
}
session_start_check || failed=1
node -e 'const fs = require("fs"); const [a, b] = process.argv.slice(1).map(f => JSON.parse(fs.readFileSync(f, "utf8")));
         require("assert").deepStrictEqual(a, b);' "$scratch/user.before" "${files[user]}" 2>/dev/null ||
  { echo "test-host: uninstall left ${files[user]} changed after the session" >&2; failed=1; }

# Two interactive sessions of the real host in tmux, lumo's hooks and tool
# server installed, the model played by tests/host/stand_in_model.py on
# 127.0.0.1: each session takes one perch across hooks and tools; A writes
# to B with the tool server's send tool and B, idle, is woken and sees it
# once; B's answer (sent with the same tool) wakes A; then wakes timed over
# more sends; /clear keeps A's perch; no perch is held after both exit.
two_sessions_check() {
  command -v tmux >/dev/null || "$source_dir/scripts/setup.sh" tmux
  local s=$scratch/two key=sk-ant-localstandin0 port="" model tmux_sock
  mkdir -p "$s/proj-a" "$s/proj-b"
  tmux_sock=$s/tmux.sock
  local earlier
  earlier=$(find "$ZET_HOME/lumery" -mindepth 1 -maxdepth 1 -type d 2>/dev/null | wc -l)
  python3 "$source_dir/tests/host/stand_in_model.py" "$s/model.port" "$s/model.log" 2>"$s/model.err" &
  model=$!
  for _ in $(seq 100); do
    [ -s "$s/model.port" ] && port=$(cat "$s/model.port") && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "test-host: the stand-in model did not start" >&2; kill "$model"; return 1; }
  "$lumo" hook install --user >/dev/null
  "$lumo" mcp install --user >/dev/null
  # First-run answers and permissions the interactive host needs.
  python3 - "$CLAUDE_CONFIG_DIR" "$s" "$key" <<'PY'
import json, os, sys
config, s, key = sys.argv[1:4]
path = os.path.join(config, ".claude.json")
host = json.load(open(path)) if os.path.exists(path) else {}
host.update({"hasCompletedOnboarding": True, "hasSeenAutoDefaultNudge": True,
             "customApiKeyResponses": {"approved": [key[-20:]], "rejected": []}})
for name in ("proj-a", "proj-b"):
    host.setdefault("projects", {})[os.path.join(s, name)] = {"hasTrustDialogAccepted": True, "allowedTools": []}
json.dump(host, open(path, "w"))
settings = os.path.join(config, "settings.json")
value = json.load(open(settings))
value["permissions"] = {"defaultMode": "dontAsk", "allow": ["Bash", "mcp__lumo"]}
json.dump(value, open(settings, "w"))
PY
  local n
  for n in a b; do
    tmux -S "$tmux_sock" new-session -d -s "$n" -x 200 -y 50 -c "$s/proj-$n" \
      env ANTHROPIC_BASE_URL="http://127.0.0.1:$port/$n" ANTHROPIC_API_KEY=$key \
      HTTPS_PROXY=http://127.0.0.1:9 HTTP_PROXY=http://127.0.0.1:9 NO_PROXY=127.0.0.1 \
      "$claude" --debug-file "$s/debug-$n.txt"
  done
  local problems=0
  end_sessions() {
    tmux -S "$tmux_sock" kill-server 2>/dev/null || true
    kill "$model" 2>/dev/null || true
    wait "$model" 2>/dev/null || true
    "$lumo" hook uninstall --user >/dev/null
    "$lumo" mcp uninstall --user >/dev/null
  }
  # The two perches, each live, and each session's tool server connected.
  local ids="" a="" b=""
  for _ in $(seq 300); do
    ids=$("$lumo" list --json | python3 -c 'import json, sys
print(" ".join(sorted(p["id"] for p in json.load(sys.stdin)["online"])))' 2>/dev/null || true)
    if grep -qs 'MCP server "lumo": Successfully connected' "$s/debug-a.txt" &&
      grep -qs 'MCP server "lumo": Successfully connected' "$s/debug-b.txt" && [ "$(wc -w <<<"$ids")" -ge 2 ]; then
      break
    fi
    sleep 0.1
  done
  for id in $ids; do
    case $id in proj-a-*) a=$id ;; proj-b-*) b=$id ;; esac
  done
  if [ -z "$a" ] || [ -z "$b" ]; then
    echo "test-host: the two sessions did not take their perches (online: $ids)" >&2
    end_sessions
    return 1
  fi
  # Every perch there is belongs to one of the sessions: the tool servers
  # took none of their own.
  local perches
  perches=$(find "$ZET_HOME/lumery" -mindepth 1 -maxdepth 1 -type d | wc -l)
  perches=$((perches - earlier))
  [ "$perches" = 2 ] || { echo "test-host: $perches perches for two sessions" >&2; "$lumo" list >&2; problems=1; }

  # The model's requests of one session that hold `text`, as lines of
  # "time count", count being how often the newest request holds it.
  requests_with() {
    python3 - "$s/model.log" "$1" "$2" <<'PY'
import json, sys
log, session, text = sys.argv[1:4]
for line in open(log):
    r = json.loads(line)
    if r["session"] == session and text in json.dumps(r["body"].get("messages", []), ensure_ascii=False):
        print("%.6f %d" % (r["time"], json.dumps(r["body"]["messages"], ensure_ascii=False).count(text)))
PY
  }
  wait_for_request() {  # session text [tenths]
    local i
    for i in $(seq "${3:-200}"); do
      [ -n "$(requests_with "$1" "$2")" ] && return 0
      sleep 0.1
    done
    return 1
  }
  waiter_of() { cat "$ZET_HOME/lumery/$1/.waiter" 2>/dev/null || true; }
  wait_for_new_waiter() {  # perch old-token
    local i
    for i in $(seq 200); do
      local now
      now=$(waiter_of "$1")
      [ -n "$now" ] && [ "$now" != "$2" ] && { sleep 0.3; return 0; }
      sleep 0.1
    done
    return 1
  }
  # A line typed into a session, then its Enter on its own: typed at once,
  # the host takes the Enter for part of a paste.
  type_line() {
    tmux -S "$tmux_sock" send-keys -t "$1" -l "$2"
    sleep 0.4
    tmux -S "$tmux_sock" send-keys -t "$1" Enter
  }
  sleep 1
  # Both sessions work once and go idle: each stop starts a waiter.
  type_line a "hi"
  type_line b "hi"
  wait_for_new_waiter "$a" "" && wait_for_new_waiter "$b" "" ||
    { echo "test-host: the sessions did not go idle with a waiter" >&2; problems=1; }
  # The tool server's instructions, in what the model is given, name the
  # session's perch, as its start note does.
  if ! python3 - "$s/model.log" "$a" "$b" <<'PY'
import json, sys
log, a, b = sys.argv[1:4]
told = {"a": set(), "b": set()}
for line in open(log):
    r = json.loads(line)
    text = json.dumps(r["body"], ensure_ascii=False)
    for id in (a, b):
        if 'This session is perch \\"%s\\"' % id in text and 'this session is perch \\"%s\\"' % id in text:
            told.setdefault(r["session"], set()).add(id)
sys.exit(0 if told["a"] == {a} and told["b"] == {b} else 1)
PY
  then
    echo "test-host: the tool servers' instructions and the start notes do not name each session's own perch" >&2
    problems=1
  fi

  # A writes to B with the tool server's send tool, asking B to answer the same way.
  local b_waiter a_waiter
  b_waiter=$(waiter_of "$b")
  a_waiter=$(waiter_of "$a")
  type_line a "SEND_WITH_TOOL $b SEND_WITH_TOOL $a answer from b"
  if wait_for_request b "answer from b"; then
    echo "test-host: B, idle, was woken with A's message (sent with the send tool)"
  else
    echo "test-host: B was not woken by A's message" >&2
    problems=1
  fi
  if wait_for_request a "new mail arrived" && wait_for_request a "answer from b"; then
    echo "test-host: B's answer, sent with the send tool, woke A"
  else
    echo "test-host: B's answer did not wake A" >&2
    problems=1
  fi
  local seen
  seen=$(requests_with b "SEND_WITH_TOOL $a answer from b" | tail -1 | cut -d' ' -f2)
  [ "$seen" = 1 ] || { echo "test-host: B saw A's message ${seen:-0} times in its last request" >&2; problems=1; }

  # Wakes timed: from just before a send to the stand-in's request that
  # shows it, to each session in turn (the host starts only so many turns in
  # a row that no person asked for).
  local latencies=() i sent_at woke to from session old
  for i in $(seq 10); do
    if [ $((i % 2)) = 1 ]; then to=$b from=$a session=b old=$b_waiter; else to=$a from=$b session=a old=$a_waiter; fi
    wait_for_new_waiter "$to" "$old" || { echo "test-host: no new waiter for $to before wake $i" >&2; problems=1; break; }
    if [ $session = b ]; then b_waiter=$(waiter_of "$b"); else a_waiter=$(waiter_of "$a"); fi
    sent_at=$(date +%s.%N)
    "$lumo" send --from "$from" "$to" "timed wake $i of 10" >/dev/null
    if ! wait_for_request $session "timed wake $i of 10" 100; then
      echo "test-host: wake $i did not reach $to" >&2
      problems=1
      break
    fi
    woke=$(requests_with $session "timed wake $i of 10" | head -1 | cut -d' ' -f1)
    latencies+=("$(python3 -c "print(round(($woke - $sent_at) * 1000))")")
    seen=$(requests_with $session "timed wake $i of 10" | tail -1 | cut -d' ' -f2)
    [ "$seen" = 1 ] || { echo "test-host: wake $i was shown ${seen} times" >&2; problems=1; }
  done
  if [ "${#latencies[@]}" -gt 0 ]; then
    python3 -c 'import statistics, sys
ms = [int(x) for x in sys.argv[1:]]
print("test-host: wake latency over %d wakes: median %d ms, max %d ms" % (len(ms), statistics.median(ms), max(ms)))' "${latencies[@]}"
  fi

  # /clear keeps A's perch.
  type_line a "/clear"
  for _ in $(seq 100); do
    grep -qs 'SessionStart:clear .* finished with status' "$s/debug-a.txt" && break
    sleep 0.1
  done
  sleep 0.5
  ids=$("$lumo" list --json | python3 -c 'import json, sys
print(" ".join(sorted(p["id"] for p in json.load(sys.stdin)["online"])))')
  [ "$ids" = "$a $b" ] || { echo "test-host: after /clear the perches online are: $ids (before: $a $b)" >&2; problems=1; }
  perches=$(($(find "$ZET_HOME/lumery" -mindepth 1 -maxdepth 1 -type d | wc -l) - earlier))
  [ "$perches" = 2 ] || { echo "test-host: $perches perches after /clear" >&2; problems=1; }

  # Both exit: no perch is held any more.
  for n in a b; do type_line $n "/exit"; done
  for _ in $(seq 100); do
    tmux -S "$tmux_sock" has-session -t a 2>/dev/null || tmux -S "$tmux_sock" has-session -t b 2>/dev/null || break
    sleep 0.1
  done
  sleep 0.5
  ids=$("$lumo" list --json | python3 -c 'import json, sys
print(" ".join(sorted(p["id"] for p in json.load(sys.stdin)["online"])))')
  [ -z "$ids" ] || { echo "test-host: perches still held after both sessions exited: $ids" >&2; problems=1; }
  end_sessions
  if [ "$problems" != 0 ]; then
    [ -n "${LUMO_HOST_TEST_KEEP:-}" ] && cp -r "$s" "$LUMO_HOST_TEST_KEEP"
    for n in a b; do grep -i 'hook\|mcp server "lumo"' "$s/debug-$n.txt" | tail -15 >&2; done
    python3 -c 'import json, sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    print("model request", r["session"], "%.3f" % r["time"], [t[-160:] for t in r["last"]][-2:], file=sys.stderr)' "$s/model.log"
    return 1
  fi
  echo "test-host: two sessions, one perch each ($a, $b) across hooks and tools; /clear kept $a; none held after exit"
}
two_sessions_check || failed=1

if [ "$failed" = 0 ]; then
  echo "test-host: host $host_version accepts lumo's hooks in the user, project and local settings; uninstall restores them"
fi
exit "$failed"
