#!/usr/bin/env bash
# The main job: installs what it needs, builds everything and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/normal -j "$(nproc)"
PYTHONPATH="$PWD/build/normal/python:$PWD/testing" VELMAR_BUILD_DIR="$PWD/build/normal" /usr/bin/python3 scripts/demo.py
