#!/bin/sh
# Installs the pinned build tools into WORK, then checks and bundles the web app into OUT. The
# source tree never gets a node_modules.
# Usage: build.sh WORK OUT
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
sh "$here/../scripts/npm-install.sh" "$here" "$1"
exec node "$here/build.mjs" "$1" "$2"
