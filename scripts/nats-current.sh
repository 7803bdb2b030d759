#!/usr/bin/env bash
# Prints the path of a current nats-server (2.10 or later), for the linked
# homes' security cases. Debian 12 ships 2.9.10; Debian 13's package is
# fetched with apt's own tools (its signatures checked against the archive
# keyring this system has) and unpacked into build/nats-current, installing
# nothing on the system. Exits 1, saying why, when none can be had.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=$PWD/build/nats-current
server=$dir/root/usr/sbin/nats-server
version_ok() { "$1" --version 2>/dev/null | grep -Eq 'v2\.(1[0-9]|[2-9][0-9])\.'; }

for found in "${LUMO_NATS_CURRENT:-}" "$(command -v nats-server 2>/dev/null || true)" /usr/sbin/nats-server "$server"; do
  if [ -n "$found" ] && [ -x "$found" ] && version_ok "$found"; then
    echo "$found"
    exit 0
  fi
done

keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[ -f "$keyring" ] || { echo "no Debian archive keyring at $keyring to check Debian 13's package with" >&2; exit 1; }
state=$dir/apt
rm -rf "$state"
mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/preferences.d"
echo "deb [signed-by=$keyring] http://deb.debian.org/debian trixie main" >"$state/sources.list"
cat >"$state/apt.conf" <<EOF
Dir::Etc::SourceList "$state/sources.list";
Dir::Etc::SourceParts "/nonexistent";
Dir::Etc::Preferences "$state/preferences";
Dir::Etc::PreferencesParts "$state/preferences.d";
Dir::State::Lists "$state/lists";
Dir::State::status "/dev/null";
Dir::Cache "$state/cache";
Acquire::Languages "none";
APT::Sandbox::User "root";
EOF
export APT_CONFIG=$state/apt.conf
if ! apt-get -qq update >"$state/update.log" 2>&1; then
  echo "Debian 13's package lists could not be had: $(tail -n 2 "$state/update.log" | tr '\n' ' ')" >&2
  exit 1
fi
if ! (cd "$state" && apt-get -qq download nats-server >"$state/download.log" 2>&1); then
  echo "Debian 13's nats-server could not be downloaded: $(tail -n 2 "$state/download.log" | tr '\n' ' ')" >&2
  exit 1
fi
rm -rf "$dir/root"
dpkg-deb -x "$state"/nats-server_*.deb "$dir/root"
rm -rf "$state"
if ! version_ok "$server"; then
  echo "Debian 13's nats-server does not run here: $("$server" --version 2>&1 | head -n 1)" >&2
  exit 1
fi
echo "$server"
