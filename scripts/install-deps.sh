#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need on Debian 12, from Debian:
# Python and its venv module among the packages, Node.js when the machine has none; then, where
# the machine's are missing or too old, the pinned Node.js and npm (from the npm registry) and the
# Go toolchain the binding pins (from the Go module proxy). Safe to run again.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates curl libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libsqlite3-dev sqlite3
  python3 python3-venv
  clang-19 libclang-rt-19-dev clang-format
  chromium wrk procps
  g++-aarch64-linux-gnu qemu-user
  postgresql xz-utils
)

# node and npm build the web app bundle and run the browser tests; a machine that has them from
# elsewhere keeps its own. The tests need Node.js 20.19 or later (the pinned playwright-core
# refuses anything before 20, and the web app's ES modules carry no "type" field, which older
# ones do not look past), and Debian 12 has 18: then Debian's npm fetches these pins from the npm
# registry once, below.
node_pin=24.23.0 npm_pin=11.21.3
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi
node_new_enough() {
  local v
  v="$(node --version 2>/dev/null)" || return 1
  [ "$(printf '%s\n' v20.19.0 "$v" | sort -V | head -n 1)" = v20.19.0 ]
}
node_fetch=""
node_new_enough || node_fetch=1

# The Go toolchain is the one named by the binding's go.mod (host/mattermost/go.sh selects it).
# A go from 1.21 on fetches it by itself; an older one, or Debian's when there is none, is used
# once below to fetch it from the Go module proxy.
go_pin="go$(sed -n 's/^go \([0-9.]*\)$/\1/p' "$root/host/mattermost/go/go.mod")"
go_minor() { go version 2>/dev/null | sed -n 's/^go version go1\.\([0-9]*\).*/\1/p'; }
go_fetch=""
if [ "$(go_minor)" = "" ] || [ "$(go_minor)" -lt 21 ]; then
  go_fetch=1
  command -v go >/dev/null 2>&1 || packages+=(golang-go)
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Node.js's own builds come in the npm registry's node-linux-<arch> packages.
if [ -n "$node_fetch" ]; then
  dest="/usr/local/lib/node-v$node_pin"
  if [ ! -x "$dest/bin/node" ]; then
    case "$(dpkg --print-architecture)" in
      amd64) arch=x64 ;;
      *) arch="$(dpkg --print-architecture)" ;;
    esac
    echo "install-deps.sh: fetching Node.js $node_pin and npm $npm_pin with npm $(npm --version)"
    $sudo rm -rf "$dest.part"
    # npm refuses to install a newer npm from an older node: Node.js first, then npm under it.
    $sudo npm install --global --prefix "$dest.part" --no-audit --no-fund --loglevel=error \
      "node-linux-$arch@$node_pin"
    $sudo env PATH="$dest.part/bin:$PATH" npm install --global --prefix "$dest.part" --no-audit \
      --no-fund --loglevel=error "npm@$npm_pin"
    $sudo rm -rf "$dest"
    $sudo mv "$dest.part" "$dest"
  fi
  $sudo mkdir -p /usr/local/bin
  for tool in node npm npx; do $sudo ln -sfn "$dest/bin/$tool" "/usr/local/bin/$tool"; done
  hash -r
  if ! node_new_enough; then
    echo "install-deps.sh: Node.js $node_pin is in /usr/local/bin, but the node first on PATH is $(command -v node)" >&2
    exit 1
  fi
fi

# The toolchain is a module (golang.org/toolchain) that any go can download and check against the
# checksum database; it unpacks to a whole Go tree, whose commands the zip leaves unexecutable.
if [ -n "$go_fetch" ]; then
  dest="/usr/local/lib/$go_pin"
  if [ ! -x "$dest/bin/go" ]; then
    module="golang.org/toolchain@v0.0.1-$go_pin.linux-$(go env GOARCH)"
    tmp="$(mktemp -d)"
    trap 'chmod -R u+w "$tmp"; rm -rf "$tmp"' EXIT
    echo "install-deps.sh: fetching $module with $(go version)"
    dir="$(GOPATH="$tmp" GOFLAGS= GO111MODULE=on go mod download -json "$module" |
      sed -n 's/^[[:space:]]*"Dir": "\(.*\)",*$/\1/p')"
    [ -f "$dir/bin/go" ] || { echo "install-deps.sh: no Go tree in [$dir]" >&2; exit 1; }
    $sudo mkdir -p /usr/local/lib
    $sudo rm -rf "$dest.part"
    $sudo cp -R "$dir" "$dest.part"
    $sudo chmod -R u+w,a+rX "$dest.part"
    $sudo find "$dest.part/bin" "$dest.part/pkg/tool" -type f -exec chmod a+x {} +
    $sudo rm -rf "$dest"
    $sudo mv "$dest.part" "$dest"
  fi
  $sudo mkdir -p /usr/local/bin
  $sudo ln -sfn "$dest/bin/go" /usr/local/bin/go
  $sudo ln -sfn "$dest/bin/gofmt" /usr/local/bin/gofmt
  hash -r
  if [ "$(go_minor)" = "" ] || [ "$(go_minor)" -lt 21 ]; then
    echo "install-deps.sh: $go_pin is in /usr/local/bin, but the go first on PATH is $(command -v go)" >&2
    exit 1
  fi
fi
