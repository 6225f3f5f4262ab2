#!/usr/bin/env bash
# The main job: installs what it needs, builds everything and runs the demo: the extension
# modules, then a whole backup of a folder through pramvel and libvelmar to the local
# storage-service double, a second backup of the unchanged folder, and a restore of the
# snapshot into a new folder compared with the source.
#   bash scripts/demo.sh [--source DIR] [--keep DIR] [--restore-to DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
fail() { echo "demo.sh: FAILED: $*" >&2; exit 1; }
bash scripts/setup.sh || fail "set-up (scripts/setup.sh)"
cmake -S . -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo || fail "cmake configure of build/normal"
cmake --build build/normal -j "$(nproc)" || fail "build of build/normal"
PYTHONPATH="$PWD/build/normal/python:$PWD/testing" VELMAR_BUILD_DIR="$PWD/build/normal" \
  /usr/bin/python3 scripts/demo.py "$@" || fail "scripts/demo.py (its output above says what and where)"
