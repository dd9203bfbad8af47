#!/usr/bin/env bash
# Installs what the tests need, builds the sanitizer configuration (clang,
# AddressSanitizer + UndefinedBehaviorSanitizer) and the release
# configuration (g++), both with warnings as errors, and runs every test of
# both with CTest, then the threaded tests under ThreadSanitizer
# (scripts/tsan.sh). Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --with-browser

jobs=$(nproc)
((jobs > 8)) && jobs=8

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  -DKRV_SANITIZE=ON -DKRV_WERROR=ON
cmake --build build-asan -j "$jobs"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ \
  -DKRV_WERROR=ON -DKRV_BUILD_TESTS=ON
cmake --build build -j "$jobs"

export ASAN_OPTIONS=abort_on_error=0:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
ctest --test-dir build-asan --output-on-failure -j "$jobs" || status=1
ctest --test-dir build --output-on-failure -j "$jobs" || status=1
# The threaded tests once more under ThreadSanitizer (build-tsan/): any
# report fails the run.
scripts/tsan.sh || status=1
exit $status
