#!/bin/sh
# Installs the pinned test packages into WORK, then runs one test file against the built web app
# bundle.
# Usage: run.sh WORK MAIN_JS ARTIFACTS TEST_FILE
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
sh "$here/../../scripts/npm-install.sh" "$here" "$1"
mkdir -p "$3"
PB_NODE_DIR="$1" PB_MAIN_JS="$2" PB_ARTIFACTS="$3" \
  exec node --test --test-reporter=spec "$here/$4"
