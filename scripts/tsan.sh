#!/usr/bin/env bash
# Builds the server and the test programs that run code on more than one
# thread (the account store, the HTTP service, the account command, the
# control socket and the server binary they start) with ThreadSanitizer in
# build-tsan/ (clang), and runs them. Every report, from the test programs
# and from each server they start, is written under build-tsan/tsan-reports/;
# the script lists them and exits non-zero when there is any or when a test
# fails. Each program's own output (with the logs of the servers it starts)
# goes to build-tsan/tsan-logs/<program>.log, shown in part when that
# program fails.
# scripts/test.sh runs it after the other builds' tests.
#   scripts/tsan.sh [gtest filter]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

jobs=$(nproc)
((jobs > 4)) && jobs=4
programs=(test_accounts test_http_server test_main test_control)

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DKRV_WERROR=ON -DKRV_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
cmake --build build-tsan -j "$jobs" --target krvserv krvprobe krvctl "${programs[@]}"

reports="$PWD/build-tsan/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="log_path=$reports/report second_deadlock_stack=1 history_size=4"
# ThreadSanitizer of clang 14 cannot map its shadow memory under the address
# randomisation of recent kernels; without it (setarch -R) it can, and the
# servers the tests start inherit that.
run=()
setarch "$(uname -m)" -R true 2>/dev/null && run=(setarch "$(uname -m)" -R)

logs="$PWD/build-tsan/tsan-logs"
mkdir -p "$logs"
status=0
for program in "${programs[@]}"; do
  log="$logs/$program.log"
  if "${run[@]}" "build-tsan/tests/$program" --gtest_brief=1 ${1:+--gtest_filter="$1"} \
      >"$log" 2>&1; then
    echo "== $program: $(grep -m 1 -E '^\[  PASSED  \]' "$log" || echo passed)"
  else
    echo "== $program: failed (all of it in $log)"
    grep -E '^\[  FAILED  \]|Failure$' "$log" | head -n 40 || true
    status=1
  fi
done

shopt -s nullglob
found=("$reports"/report.*)
if ((${#found[@]})); then
  echo "ThreadSanitizer reports: ${#found[@]}"
  for report in "${found[@]}"; do
    echo "-- $report"
    grep -m 3 -E 'WARNING: ThreadSanitizer|^    #0 ' "$report" || true
  done
  status=1
else
  echo "ThreadSanitizer reports: none"
fi
exit $status
