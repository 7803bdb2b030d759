#!/usr/bin/env bash
# Drives `lumo web` in headless Chromium (Debian's chromium, through
# playwright-core pinned from the npm registry into build/web-client, with
# executablePath set to the chromium found on PATH): the page opens with the
# token, sees an agent join and a message arrive live, replies and
# acknowledges, and shows hostile ids and bodies as text; requests without the
# token, with a wrong Host, and with hostile ids or bodies are refused. As
# root it also checks that another user's connection is reset, over 127.0.0.1
# and ::1. Chromium's traffic stays on loopback: everything else is sent to a
# closed local port. LUMO_WEB_SCREENSHOT=PATH keeps a picture of the page.
#
#   scripts/test-web.sh            the Linux build's server
#   scripts/test-web.sh --windows  the Windows build's server under wine, in a
#                                  home shared with the Linux build's agents
#                                  (build/windows must be built: test-windows.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

windows=0
case "${1:-}" in
  "") ;;
  --windows) windows=1 ;;
  *) echo "usage: scripts/test-web.sh [--windows]" >&2; exit 2 ;;
esac

playwright_version=1.64.1
lumo=$PWD/build/release/lumo
client=$PWD/build/web-client
[ -x "$lumo" ] || scripts/build.sh

if ! command -v chromium >/dev/null || ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  scripts/setup.sh chromium nodejs npm
fi
chromium_path=$(command -v chromium)
installed=$(node -p "require('$client/node_modules/playwright-core/package.json').version" 2>/dev/null || true)
if [ "$installed" != "$playwright_version" ]; then
  mkdir -p "$client"
  npm install --prefix "$client" --no-audit --no-fund --no-save --ignore-scripts \
    "playwright-core@$playwright_version" >/dev/null
fi

scratch=$(mktemp -d)
server_pid=
agent_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
export ZET_HOME=$scratch/zet
unset LUMO

sleep 600 &
agent_pid=$!
if [ "$windows" = 1 ]; then
  export WINEPREFIX=${WINEPREFIX:-$PWD/build/windows/wine} WINEDEBUG=${WINEDEBUG:--all}
  export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
  # wine sees the whole Linux file system as drive Z:.
  ZET_HOME="Z:$ZET_HOME" /usr/lib/wine/wine64 "$PWD/build/windows/lumo.exe" web --as person \
    >"$scratch/web.out" 2>"$scratch/web.err" &
else
  "$lumo" web --as person >"$scratch/web.out" 2>"$scratch/web.err" &
fi
server_pid=$!
for _ in $(seq 400); do
  grep -q 'http://127' "$scratch/web.out" 2>/dev/null && break
  sleep 0.05
done
url=$(grep -o 'http://127\.0\.0\.1:[0-9]*/?token=[0-9a-f]*' "$scratch/web.out" || true)
if [ -z "$url" ]; then
  echo "FAIL: lumo web printed no address" >&2
  cat "$scratch/web.out" "$scratch/web.err" >&2
  exit 1
fi
port=${url#http://127.0.0.1:}
port=${port%%/*}

# Another user's connection is reset before anything is read, over both
# loopback addresses (root can act as another user; others skip this).
if [ "$windows" = 1 ]; then
  echo "skip another user's connection: wine names no owner for a Linux process's socket"
elif [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  for address in 127.0.0.1 ::1; do
    answer=$(setpriv --reuid=65534 --regid=65534 --clear-groups node -e '
      const net = require("node:net");
      const s = net.connect({ host: process.argv[1], port: Number(process.argv[2]) }, () => s.write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
      let got = "";
      s.on("data", (d) => (got += d));
      s.on("error", (e) => { console.log("refused " + e.code); process.exit(0); });
      s.on("close", () => { console.log(got ? "answered" : "closed"); process.exit(0); });
      setTimeout(() => { console.log("timeout"); process.exit(0); }, 3000);
    ' "$address" "$port")
    case "$answer" in
      refused*|closed) echo "ok   another user's connection over $address is reset ($answer)" ;;
      *) echo "FAIL: another user's connection over $address was $answer" >&2; exit 1 ;;
    esac
  done
else
  echo "skip another user's connection: needs root and setpriv to act as another user"
fi

WINDOWS_SERVER=$([ "$windows" = 1 ] && echo 1 || true) LUMO="$lumo" ME=person AGENT_PID=$agent_pid CHROMIUM=$chromium_path WEB_CLIENT=$client WEB_URL=$url \
  SCREENSHOT=${LUMO_WEB_SCREENSHOT:-} node scripts/web-page-check.mjs

# The page let go of the person's perch when it stopped.
kill -INT "$server_pid"
wait "$server_pid"
server_pid=
"$lumo" list --json | node -e '
  const list = JSON.parse(require("node:fs").readFileSync(0, "utf8"));
  if (!list.offline.some((p) => p.id === "person") || list.online.some((p) => p.id === "person")) {
    console.error("FAIL: the person\x27s perch is still online after lumo web stopped: " + JSON.stringify(list));
    process.exit(1);
  }'
echo "ok   lumo web stopped on an interrupt and left the person's perch"
