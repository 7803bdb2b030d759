#!/usr/bin/env bash
# Installs what is missing, then configures and builds the optimised tree.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release
