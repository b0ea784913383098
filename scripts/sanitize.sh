#!/usr/bin/env bash
# Builds the compiled kernels with AddressSanitizer and UndefinedBehaviorSanitizer and runs the
# tests that call them directly. Needs the environment of scripts/setup.sh. The sanitized module
# stands in for the normal one only while these tests run.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=.venv/bin/python
export PATH="$(pwd)/.venv/bin:$PATH"
build=build/sanitize
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRIN_SANITIZE=ON \
  -DPython_EXECUTABLE="$(pwd)/$PY" >/dev/null
cmake --build "$build" >/dev/null

module=$(ls src/kavrin/_native*.so)
cp "$module" "$build/normal.so"
trap 'cp "$build/normal.so" "$module"' EXIT
cp "$build"/_native*.so "$module"

# The interpreter itself is not instrumented, so the runtimes are preloaded; Python's own
# allocations are not leak-checked. Output capture is off so that a report is never swallowed.
tests=$(grep -rl --include='test_*.py' "_native" tests | sort)
LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" \
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "$PY" -m pytest -q -s -p no:cacheprovider $tests
