#!/bin/sh
# Installs the pinned browser driver into WORK, then runs the browser tests.
# Usage: run.sh WORK BINARY ARTIFACTS
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
sh "$here/../../scripts/npm-install.sh" "$here" "$1"
mkdir -p "$3"
PB_NODE_DIR="$1" PB_BINARY="$2" PB_ARTIFACTS="$3" \
  exec node --test --test-reporter=spec "$here/board.test.mjs"
