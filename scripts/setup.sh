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
  # CPU profiler, runtime only: loaded by soname (its -dev package conflicts with LLVM's libunwind).
  libgoogle-perftools4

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
