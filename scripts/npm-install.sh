#!/bin/sh
# Installs the packages that PACKAGE_DIR's lock file pins into WORK, once per lock file, so the
# source tree never gets a node_modules.
# Usage: npm-install.sh PACKAGE_DIR WORK
set -eu
src="$1"
work="$2"
mkdir -p "$work"
cp "$src/package.json" "$src/package-lock.json" "$work/"
stamp="$work/node_modules/.installed-lock"
cmp -s "$src/package-lock.json" "$stamp" 2>/dev/null && exit 0
# The registry may be out of reach on a developer's machine; an earlier install then serves.
if (cd "$work" && npm ci --no-audit --no-fund --prefer-offline --loglevel=error); then
  cp "$src/package-lock.json" "$stamp"
elif [ -f "$stamp" ]; then
  echo "npm-install.sh: npm ci failed; using the packages installed earlier in $work" >&2
else
  echo "npm-install.sh: npm ci failed and $work has no earlier install" >&2
  exit 1
fi
