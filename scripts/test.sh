#!/usr/bin/env bash
# Installs what the build needs, builds everything and runs every test (C++ and Python) through CTest.
#   scripts/test.sh            normal mode (RelWithDebInfo)
#   scripts/test.sh asan       AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/test.sh tsan       ThreadSanitizer
#   scripts/test.sh stress [runs] [gtest filter]
#                              runs the concurrent test binaries (velmar_concurrent_test) `runs`
#                              times each (default 200), pinned to one core and then to two, in the
#                              normal and the TSan build; stops at the first failure and prints the
#                              command that reproduces it. A filter replaces each binary's own.
#                              STRESS_MODES (default "normal tsan"), STRESS_CORES (default "0 1") and
#                              STRESS_PINS (default "1 2": one core, then two) pick the builds and cores.
# With CI set: warnings are errors, benchmarks are not built, debug information is line tables
# only, and the build and test wall times are printed.
# VELMAR_JOBS overrides the number of parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-normal}
case "$mode" in
  normal|asan|tsan|stress) ;;
  *) echo "usage: $0 [normal|asan|tsan|stress [runs] [gtest filter]]" >&2; exit 2 ;;
esac

jobs=${VELMAR_JOBS:-$(nproc)}
werror=OFF
bench=ON
ci_flags=()
if [ -n "${CI:-}" ]; then
  werror=ON
  bench=OFF
  # Line tables only: backtraces and sanitizer reports keep file and line, and the full
  # debug information (about a quarter of the compile time) is left to local builds.
  ci_flags=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
            -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
fi

sanitizer_of() {
  case "$1" in
    normal) echo none ;;
    asan)   echo address ;;
    tsan)   echo thread ;;
  esac
}

configure() {  # configure <mode> <bench ON|OFF>
  cmake -S . -B "build/$1" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELMAR_SANITIZE="$(sanitizer_of "$1")" \
    -DVELMAR_WERROR="$werror" \
    -DVELMAR_BENCH="$2" "${ci_flags[@]}"
}

minutes() {  # seconds as m:ss
  printf '%d:%02d' $(($1 / 60)) $(($1 % 60))
}

stress() {
  local runs=${1:-200} filter=${2:-}
  local modes=${STRESS_MODES:-normal tsan}
  local cores
  read -r -a cores <<< "${STRESS_CORES:-0 1}"
  local one=${cores[0]} two="${cores[0]},${cores[1]:-$((cores[0] + 1))}"
  local sets=()
  for f in ${STRESS_PINS:-1 2}; do
    case "$f" in
      1) sets+=("$one") ;;
      2) sets+=("$two") ;;
      *) echo "STRESS_PINS takes 1 and 2" >&2; exit 2 ;;
    esac
  done
  local m lists f targets bin own name cpus run
  for m in $modes; do
    # An existing build keeps its own settings.
    if [ -f "build/$m/CMakeCache.txt" ]; then
      cmake "build/$m" >/dev/null
    else
      configure "$m" OFF >/dev/null
    fi
    lists=(build/"$m"/stress/*.txt)
    [ -e "${lists[0]}" ] || { echo "no concurrent tests marked in build/$m" >&2; exit 1; }
    targets=()
    for f in "${lists[@]}"; do targets+=("$(basename "$f" .txt)"); done
    cmake --build "build/$m" -j "$jobs" --target "${targets[@]}"
  done
  stress_log=$(mktemp)
  trap 'rm -f "$stress_log"' EXIT
  for m in $modes; do
    for f in build/"$m"/stress/*.txt; do
      { read -r bin; read -r own; } < "$f"
      name=$(basename "$f" .txt)
      own=${filter:-$own}
      # A filter that picks none of the binary's tests skips it.
      if ! "$bin" --gtest_list_tests --gtest_filter="$own" | grep -q '^  '; then continue; fi
      for cpus in "${sets[@]}"; do
        for ((run = 1; run <= runs; run++)); do
          # A hang counts as a failure too.
          if ! timeout 600 taskset -c "$cpus" "$bin" --gtest_filter="$own" --gtest_brief=1 >"$stress_log" 2>&1; then
            tail -n 60 "$stress_log"
            echo "FAILED: $m $name on cores $cpus, run $run of $runs. Reproduce (repeat it until it fails) with:" >&2
            echo "  taskset -c $cpus $bin --gtest_filter='$own'" >&2
            exit 1
          fi
          if ((run % 100 == 0 && run < runs)); then echo "stress: $m $name cores $cpus: $run runs passed so far"; fi
        done
        echo "stress: $m $name cores $cpus: $runs runs passed"
      done
    done
  done
}

bash scripts/setup.sh

if [ "$mode" = stress ]; then
  shift
  stress "$@"
  exit 0
fi

start=$(date +%s)
configure "$mode" "$bench"
cmake --build "build/$mode" -j "$jobs"
built=$(date +%s)
status=0
ctest --test-dir "build/$mode" --output-on-failure -j "$jobs" --timeout 600 || status=$?
tested=$(date +%s)
if [ -n "${CI:-}" ]; then
  echo "build wall time: $(minutes $((built - start))) (configure and build, $jobs jobs)"
  echo "test wall time:  $(minutes $((tested - built)))"
fi
exit "$status"
