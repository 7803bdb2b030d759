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
#     the session's title.
# Offline: no login, no model call (the host's requests go to a stand-in on
# 127.0.0.1 that refuses them), no traffic but the registry's.
set -euo pipefail
cd "$(dirname "$0")/.."

host_version=2.1.348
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

if [ "$failed" = 0 ]; then
  echo "test-host: host $host_version accepts lumo's hooks in the user, project and local settings; uninstall restores them"
fi
exit "$failed"
