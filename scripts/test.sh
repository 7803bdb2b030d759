#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test against a scratch home.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export ZET_HOME="$scratch/zet"

ctest --preset release
