#!/usr/bin/env bash
# Builds the release server and the operator tools (build/krvserv,
# build/krvprobe, build/krvcap) when needed and runs the server in the
# foreground with the given options. Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --build-only
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ \
  -DKRV_BUILD_TESTS=OFF -DKRV_BUILD_BENCH=OFF >/dev/null
cmake --build build --target krvserv krvprobe krvcap -j "$(nproc)"
exec build/krvserv "$@"
