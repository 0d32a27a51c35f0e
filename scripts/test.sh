#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test:
#   1. the normal build: all unit, end-to-end and serial tests;
#   2. an AddressSanitizer + UndefinedBehaviorSanitizer build of the unit tests,
#      on machines with at least 4 cores (it doubles the build time).
# Before building, every C and C++ source is checked against the code style (scripts/format.sh).
# SKIP_SANITIZE=1 skips the second part, SANITIZE=1 forces it.
# Test builds carry line tables only (-g1): full debug information costs build
# time that CI does not have; configure your own build for gdb.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="$(nproc)"

bash scripts/setup.sh
bash scripts/format.sh --check

sanitize="${SANITIZE:-auto}"
if [ "$sanitize" = "auto" ]; then
  if [ "$jobs" -ge 4 ]; then sanitize=1; else sanitize=0; fi
fi
if [ "${SKIP_SANITIZE:-0}" = "1" ]; then sanitize=0; fi
if [ "$sanitize" != "1" ]; then
  echo "test.sh: sanitizer build skipped ($jobs cores; SANITIZE=1 forces it)"
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

if [ "$sanitize" = "1" ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1"
  cmake --build build-asan -j "$jobs" --target unit_tests
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan -L unit --output-on-failure -j "$jobs" --timeout 600
fi
