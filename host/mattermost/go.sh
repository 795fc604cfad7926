#!/usr/bin/env bash
# Runs the Go tool for the binding with the pinned toolchain and module rules. The pin is the go
# line of the binding's go.mod, its one source; GOTOOLCHAIN selects exactly it, whatever go is on
# PATH (from 1.21; scripts/install-deps.sh brings one), fetched once through the module proxy.
set -euo pipefail
gomod="$(dirname "$0")/go/go.mod"
pin="$(sed -n 's/^go \([0-9.]*\)$/go\1/p' "$gomod")"
[ -n "$pin" ] || { echo "go.sh: no go line in $gomod" >&2; exit 1; }
export GOTOOLCHAIN="${GOTOOLCHAIN_PULSEBOARD:-$pin}"
export GOFLAGS="-mod=readonly -buildvcs=false"
# Caches default to $HOME; a CI runner without one gets them beside the build instead.
if [ -z "${HOME:-}" ] || [ ! -w "${HOME:-/nonexistent}" ]; then
  base="${PULSEBOARD_GO_CACHE:-${TMPDIR:-/tmp}/pulseboard-go}"
  export GOPATH="${GOPATH:-$base/path}" GOCACHE="${GOCACHE:-$base/cache}"
fi
exec go "$@"
