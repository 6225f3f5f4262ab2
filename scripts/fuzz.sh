#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan) and runs each for a while.
#   scripts/fuzz.sh [seconds per target, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-30}
bash scripts/setup.sh
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DVELMAR_FUZZ=ON -DVELMAR_SANITIZE=address -DVELMAR_BENCH=OFF
cmake --build build/fuzz -j "$(nproc)"
find build/fuzz -type f -executable -name '*fuzz*' | sort | while read -r t; do
  echo "== $t"
  "$t" -max_total_time="$secs" -print_final_stats=1 2>&1 | tail -3
done
