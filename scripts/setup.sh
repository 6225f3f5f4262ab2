#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need. Idempotent and
# quick when everything is present; run as root.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config clang
  libboost1.81-dev libboost-context1.81-dev
  libnghttp2-dev libssl-dev libcpp-httplib-dev libcurl4-openssl-dev
  libsqlite3-dev libzstd-dev libdeflate-dev zlib1g-dev
  libmagic-dev libmagic-mgc libspdlog-dev libfmt-dev
  libpcre2-dev libre2-dev libpugixml-dev libexpat1-dev libicu-dev
  nlohmann-json3-dev
  pybind11-dev python3-dev python3-pytest python3-requests python3-msgpack python3-cryptography
  libgtest-dev libgmock-dev libbenchmark-dev
  wrk nghttp2-client
  # CPU profiler, runtime only: loaded by soname (its -dev package conflicts with LLVM's libunwind).
  libgoogle-perftools4
  # The interface-refresh tests build a veth pair in a private network namespace.
  iproute2

)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Node.js 20 runs the local storage service double; the machine image ships it.
if ! command -v node >/dev/null 2>&1; then
  $SUDO apt-get install -y -q --no-install-recommends nodejs npm
fi

# Real proxies for the connection-layer tests (squid, microsocks, dante). Their
# services must not start on install: a temporary policy-rc.d answers 101.
PROXY_PACKAGES=(squid microsocks dante-server)
proxy_missing=()
for p in "${PROXY_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || proxy_missing+=("$p")
done
if [ ${#proxy_missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  policy=/usr/sbin/policy-rc.d
  had_policy=0
  [ -e "$policy" ] && had_policy=1
  if [ "$had_policy" -eq 0 ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
  fi
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${proxy_missing[@]}"
  if [ "$had_policy" -eq 0 ]; then
    $SUDO rm -f "$policy"
  fi
fi

# The storage double needs Node.js 20 or newer with npm; its npm packages are
# pinned by its lockfile and installed again only when the lockfile is newer.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "setup: Node.js 20 or newer with npm is required for testing/storage-double" >&2
  exit 1
fi
node_major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$node_major" -lt 20 ]; then
  echo "setup: Node.js $(node --version) is too old; testing/storage-double needs 20 or newer" >&2
  exit 1
fi
DOUBLE_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/testing/storage-double"
if [ ! -f "$DOUBLE_DIR/node_modules/.package-lock.json" ] || \
   [ "$DOUBLE_DIR/package-lock.json" -nt "$DOUBLE_DIR/node_modules/.package-lock.json" ]; then
  (cd "$DOUBLE_DIR" && npm ci --no-audit --no-fund --loglevel=error)
fi

# The object-store emulators of the tests (azurite), pinned by their lockfile.
EMU_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/testing/emulators"
if [ ! -f "$EMU_DIR/node_modules/.package-lock.json" ] || \
   [ "$EMU_DIR/package-lock.json" -nt "$EMU_DIR/node_modules/.package-lock.json" ]; then
  (cd "$EMU_DIR" && npm ci --no-audit --no-fund --loglevel=error)
fi
