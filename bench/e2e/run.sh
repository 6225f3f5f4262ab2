#!/usr/bin/env bash
# Our first and no-change backup and our full restore against restic and borg (installed from Debian when missing).
#   bench/e2e/run.sh [--data DIR] [--share DIR] [--binaries-mib N] [--work DIR]
# Needs build/normal built (pramvel, libvelmar, the Python modules); VELMAR_BUILD_DIR names another
# folder holding bin/pramvel (e.g. an older binary to compare). Not run by CI.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
PYTHONPATH="$ROOT/build/normal/python:$ROOT/testing" VELMAR_BUILD_DIR="${VELMAR_BUILD_DIR:-$ROOT/build/normal}" \
  exec /usr/bin/python3 "$ROOT/bench/e2e/bench.py" "$@"
