#!/usr/bin/env bash
# Builds the .deb from the release tree, installs it, checks the program and
# its man page, and removes it again. Needs root (apt-get/dpkg).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/build.sh
(cd build/release && rm -f lumo_*.deb && cpack -G DEB >/dev/null)
deb=$(ls build/release/lumo_*_amd64.deb)
echo "package: $deb"
dpkg-deb -I "$deb" | grep -E '^ (Package|Version|Depends):'

if [ "$(id -u)" -ne 0 ]; then
  echo "not root: the package was built but not installed" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq "./$deb" >/dev/null
trap 'dpkg -r lumo >/dev/null' EXIT
/usr/bin/lumo --version
man -w lumo
/usr/bin/lumo completion bash | grep -q 'complete -F _lumo lumo'
# The link program is installed beside lumo, and lumo finds it there.
scratch_home=$(mktemp -d)
ZET_HOME=$scratch_home /usr/bin/lumo link --server nats://127.0.0.1:1 --name deb >/dev/null
ZET_HOME=$scratch_home /usr/bin/lumo link status --json | grep -q '"reachable":false'
rm -rf "$scratch_home"
dpkg -r lumo >/dev/null
trap - EXIT
if [ -e /usr/bin/lumo ] || [ -e /usr/bin/lumo-link ] || dpkg-query -W lumo 2>/dev/null | grep -q .; then
  echo "lumo is still installed after removal" >&2
  exit 1
fi
echo "the package installs and removes cleanly"
