#!/usr/bin/env bash
# Installs what is missing, builds, and starts the stand-alone host. Extra arguments go to the host.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset release
cmake --build --preset release --target pulseboard-standalone
exec ./build/bin/pulseboard-standalone "$@"
