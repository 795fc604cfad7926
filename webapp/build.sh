#!/bin/sh
# Installs the pinned build tools into WORK (once per lock file), then checks and bundles the web app
# into OUT. The source tree never gets a node_modules.
# Usage: build.sh WORK OUT
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
work="$1"
out="$2"
mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$work/"
stamp="$work/node_modules/.installed-lock"
if ! cmp -s "$here/package-lock.json" "$stamp" 2>/dev/null; then
  # The registry may be out of reach on a developer's machine; an earlier install then serves.
  if (cd "$work" && npm ci --no-audit --no-fund --prefer-offline --loglevel=error); then
    cp "$here/package-lock.json" "$stamp"
  elif [ -f "$work/node_modules/esbuild/package.json" ] && [ -f "$work/node_modules/typescript/package.json" ]; then
    echo "build.sh: npm ci failed; using the build tools installed earlier" >&2
  else
    echo "build.sh: npm ci failed and no earlier install of the build tools exists" >&2
    exit 1
  fi
fi
exec node "$here/build.mjs" "$work" "$out"
