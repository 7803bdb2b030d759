#!/usr/bin/env bash
# Drives `lumo mcp` with the MCP inspector's command-line client (pinned, from
# the npm registry, installed into the build tree): lists the tools, calls
# whoami, send, inbox and list against a scratch home, and checks every
# result against its tool's output schema (ajv, pinned) and the expected values.
set -euo pipefail
cd "$(dirname "$0")/.."

inspector_version=1.0.5
ajv_version=8.17.1
lumo=$PWD/build/release/lumo
client=$PWD/build/mcp-client
[ -x "$lumo" ] || scripts/build.sh

if ! command -v npm >/dev/null || ! command -v node >/dev/null; then
  scripts/setup.sh nodejs npm
fi
installed=$(node -p "require('$client/node_modules/@modelcontextprotocol/inspector-cli/package.json').version" 2>/dev/null || true)
if [ "$installed" != "$inspector_version" ] || [ ! -d "$client/node_modules/ajv" ]; then
  mkdir -p "$client"
  npm install --prefix "$client" --no-audit --no-fund --no-save --ignore-scripts \
    "@modelcontextprotocol/inspector-cli@$inspector_version" "ajv@$ajv_version" >/dev/null
fi

scratch=$(mktemp -d)
agent_pid=
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
export ZET_HOME=$scratch/zet
unset LUMO

sleep 600 &
agent_pid=$!
"$lumo" join bob --pid "$agent_pid" >/dev/null
"$lumo" join alice --pid "$agent_pid" >/dev/null
"$lumo" send --from carol alice "hello alice" >/dev/null

# The client reads its own package.json by a path it takes from the working
# directory, so it runs from its build folder.
inspect() {
  (cd "$client/node_modules/@modelcontextprotocol/inspector-cli/build" &&
    node index.js "$lumo" mcp --perch alice "$@" 2>"$scratch/client.err") || {
    cat "$scratch/client.err" >&2
    return 1
  }
}

inspect --method tools/list >"$scratch/tools.json"
inspect --method tools/call --tool-name whoami >"$scratch/whoami.json"
inspect --method tools/call --tool-name send --tool-arg to=bob --tool-arg body=hello >"$scratch/send.json"
inspect --method tools/call --tool-name inbox >"$scratch/inbox.json"
inspect --method tools/call --tool-name list >"$scratch/list.json"
inspect --method tools/call --tool-name status >"$scratch/status.json"

MCP_CLIENT_DIR=$client node scripts/mcp-client-check.mjs "$scratch/tools.json" \
  whoami="$scratch/whoami.json" send="$scratch/send.json" inbox="$scratch/inbox.json" list="$scratch/list.json" \
  status="$scratch/status.json"

# What the client's send delivered is in bob's inbox, from alice.
"$lumo" inbox bob --json | grep -q '"from":"alice","body":"hello"' || {
  echo "FAIL: bob did not get the message the client sent" >&2
  exit 1
}
echo "the MCP inspector's client drives lumo mcp: every result matches its schema"
