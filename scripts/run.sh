#!/usr/bin/env bash
# Builds the release server when needed and runs it in the foreground with
# the given options. Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ >/dev/null
cmake --build build --target krvserv -j "$(nproc)"
exec build/krvserv "$@"
