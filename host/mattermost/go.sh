#!/usr/bin/env bash
# Runs the Go tool for the binding with the pinned toolchain and module rules. The SDK needs a
# newer Go than Debian's, so GOTOOLCHAIN selects it (fetched once through the module proxy).
set -euo pipefail
export GOTOOLCHAIN="${GOTOOLCHAIN_PULSEBOARD:-go1.26.10}"
export GOFLAGS="-mod=readonly -buildvcs=false"
# Caches default to $HOME; a CI runner without one gets them beside the build instead.
if [ -z "${HOME:-}" ] || [ ! -w "${HOME:-/nonexistent}" ]; then
  base="${PULSEBOARD_GO_CACHE:-${TMPDIR:-/tmp}/pulseboard-go}"
  export GOPATH="${GOPATH:-$base/path}" GOCACHE="${GOCACHE:-$base/cache}"
fi
exec go "$@"
