#!/usr/bin/env bash
# Installs what the build needs, builds everything and runs every test (C++ and Python) through CTest.
#   scripts/test.sh            normal mode (RelWithDebInfo)
#   scripts/test.sh asan       AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/test.sh tsan       ThreadSanitizer
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-normal}
case "$mode" in
  normal) sanitize=none ;;
  asan)   sanitize=address ;;
  tsan)   sanitize=thread ;;
  *) echo "usage: $0 [normal|asan|tsan]" >&2; exit 2 ;;
esac

bash scripts/setup.sh
jobs=$(nproc)
werror=OFF
[ -n "${CI:-}" ] && werror=ON

cmake -S . -B "build/$mode" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMAR_SANITIZE="$sanitize" \
  -DVELMAR_WERROR="$werror" \
  -DVELMAR_BENCH=ON
cmake --build "build/$mode" -j "$jobs"
ctest --test-dir "build/$mode" --output-on-failure -j "$jobs" --timeout 600
