#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target (build-fuzz/bin/fuzz_*) for the given number
# of seconds each, starting from its seed corpus. Fails on a crash, a leak or a timeout.
#
# Seed corpus of fuzz_NAME: fuzz/NAME/corpus/ if it exists, else fuzz/*/corpus/NAME/; without
# either the target starts from nothing. Seeds are copied to a temporary folder, so the tree is
# never written; crash inputs are kept in build-fuzz/fuzz-artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"

./scripts/install-deps.sh
cmake --preset fuzz
cmake --build --preset fuzz --target fuzzers

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
artifacts="$PWD/build-fuzz/fuzz-artifacts"
mkdir -p "$artifacts"

shopt -s nullglob
targets=(build-fuzz/bin/fuzz_*)
if ((${#targets[@]} == 0)); then
  echo "fuzz.sh: no fuzz targets found in build-fuzz/bin" >&2
  exit 1
fi

status=0
for bin in "${targets[@]}"; do
  [ -x "$bin" ] || continue
  name="$(basename "$bin")"
  short="${name#fuzz_}"
  corpus="$work/$name"
  mkdir -p "$corpus"
  seeds=""
  if [ -d "fuzz/$short/corpus" ]; then
    seeds="fuzz/$short/corpus"
  else
    for d in fuzz/*/corpus/"$short"; do seeds="$d"; done
  fi
  if [ -n "$seeds" ]; then
    find "$seeds" -maxdepth 1 -type f -exec cp {} "$corpus/" \;
  fi
  echo "== $name for ${seconds}s (seeds: ${seeds:-none})"
  if ! ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}" \
      UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}" \
      "$bin" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$artifacts/$name-" "$corpus"; then
    echo "fuzz.sh: $name failed; inputs kept in $artifacts" >&2
    status=1
  fi
done
exit "$status"
