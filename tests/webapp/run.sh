#!/bin/sh
# Installs the pinned test packages into WORK (once per lock file), then runs one test file against
# the built web app bundle.
# Usage: run.sh WORK MAIN_JS ARTIFACTS TEST_FILE
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
work="$1"
main_js="$2"
artifacts="$3"
test_file="$4"
mkdir -p "$work" "$artifacts"
cp "$here/package.json" "$here/package-lock.json" "$work/"
stamp="$work/node_modules/.installed-lock"
if ! cmp -s "$here/package-lock.json" "$stamp" 2>/dev/null; then
  # The registry may be out of reach on a developer's machine; an earlier install then serves.
  if (cd "$work" && npm ci --no-audit --no-fund --prefer-offline --loglevel=error); then
    cp "$here/package-lock.json" "$stamp"
  elif [ -f "$work/node_modules/react/package.json" ]; then
    echo "run.sh: npm ci failed; using the packages installed earlier" >&2
  else
    echo "run.sh: npm ci failed and no earlier install exists" >&2
    exit 1
  fi
fi
PB_NODE_DIR="$work" PB_MAIN_JS="$main_js" PB_ARTIFACTS="$artifacts" \
  exec node --test --test-reporter=spec "$here/$test_file"
