#!/bin/sh
# Installs the pinned browser driver into WORK (once per lock file), then runs the browser tests.
# Usage: run.sh WORK BINARY ARTIFACTS
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
work="$1"
binary="$2"
artifacts="$3"
mkdir -p "$work" "$artifacts"
cp "$here/package.json" "$here/package-lock.json" "$work/"
stamp="$work/node_modules/.installed-lock"
if ! cmp -s "$here/package-lock.json" "$stamp" 2>/dev/null; then
  # The registry may be out of reach on a developer's machine; an earlier install then serves.
  if (cd "$work" && npm ci --no-audit --no-fund --prefer-offline --loglevel=error); then
    cp "$here/package-lock.json" "$stamp"
  elif [ -f "$work/node_modules/playwright-core/package.json" ]; then
    echo "run.sh: npm ci failed; using the playwright-core installed earlier" >&2
  else
    echo "run.sh: npm ci failed and no earlier install of playwright-core exists" >&2
    exit 1
  fi
fi
PB_NODE_DIR="$work" PB_BINARY="$binary" PB_ARTIFACTS="$artifacts" \
  exec node --test --test-reporter=spec "$here/board.test.mjs"
