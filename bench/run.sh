#!/usr/bin/env bash
# Measures what one box carries, in one go, and writes the figures into
# bench/README.md with a plot in bench/ping_vs_idle.svg:
#
#   - ping throughput of krvserv against the bare echo of this machine
#     (`krvload echo`, the server's loop shape without the server), the two
#     alternating over several rounds, as the ratio of the medians;
#   - the same with 10, 1,000 and 10,000 idle established peers held by a
#     second krvload, as the ratio to the 10-peer figure;
#   - `krvload match` with 1,000 and 2,000 clients against a server with
#     short timers: time from the first Connect to the last "BeginMatch",
#     round trips of the requests, failures;
#   - resident memory per idle established peer and per room, and the CPU
#     share of a server holding 10,000 idle peers;
#   - the Google Benchmark micro-benchmarks in build/bench.
#
#   bench/run.sh
#
# Settings (environment): ROUNDS (3), PING_PEERS (9800), PING_RATE (30 pings
# a second per peer), PING_SECONDS (5, measured after a 1 s warm-up),
# IDLE_COUNTS ("0 10 1000 10000"), MATCH_COUNTS ("1000 2000"), MEMORY_PEERS
# (10000), BENCH_MIN_TIME (0.2 s per micro-benchmark). Builds the release
# configuration in build/ when needed and installs gnuplot from Debian's
# packages when it is missing.
#
# Not part of CI: it loads several cores for several minutes. Run one at a
# time on the machine. Every process it starts is stopped by its pid; all
# traffic stays on 127.0.0.0/8.
set -euo pipefail
cd "$(dirname "$0")/.."

# The settings given, for the command line recorded in the README.
given=""
for name in ROUNDS PING_PEERS PING_RATE PING_SECONDS IDLE_COUNTS MATCH_COUNTS MEMORY_PEERS BENCH_MIN_TIME; do
  [[ -n "${!name:-}" ]] && given+="$name=\"${!name}\" "
done
command_line="${given}bench/run.sh"

ROUNDS=${ROUNDS:-3}
PING_PEERS=${PING_PEERS:-9800}
PING_RATE=${PING_RATE:-30}
PING_SECONDS=${PING_SECONDS:-5}
IDLE_COUNTS=${IDLE_COUNTS:-"0 10 1000 10000"}
MATCH_COUNTS=${MATCH_COUNTS:-"1000 2000"}
BENCH_MIN_TIME=${BENCH_MIN_TIME:-0.2}
MEMORY_PEERS=${MEMORY_PEERS:-10000}
SERVER_TIMERS=(--bot-fill-interval 0.1 --selection-timeout 5 --launch-delay 0.1)


if ! command -v gnuplot >/dev/null; then
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends gnuplot-nox
fi

echo "== building the release configuration in build/"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ >/dev/null
bench_targets=()
for source in bench/bench_*.cpp; do
  [[ -e "$source" ]] && bench_targets+=("$(basename "$source" .cpp)")
done
cmake --build build -j 4 --target krvserv krvload "${bench_targets[@]}" >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/krvbench-XXXXXX")
started_pids=()

# Stops one process this script started (SIGTERM, then SIGKILL after 10 s)
# and forgets its pid, so that a pid reused later is never signalled.
stop_pid() {
  local pid=$1 kept=() p
  for p in "${started_pids[@]}"; do [[ $p == "$pid" ]] || kept+=("$p"); done
  started_pids=("${kept[@]}")
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local pid
  for pid in "${started_pids[@]}"; do stop_pid "$pid"; done
  rm -rf "$work"
}
trap cleanup EXIT

# A UDP port on 127.0.0.1 that nothing is bound to now.
free_port() {
  local port
  for _ in $(seq 100); do
    port=$((20000 + RANDOM % 30000))
    if [[ -z "$(ss -Hlun "sport = :$port" 2>/dev/null)" ]]; then
      echo "$port"
      return
    fi
  done
  echo "no free port" >&2
  exit 1
}

# Waits up to $3 seconds for the text $2 to appear in file $1.
wait_for_line() {
  local file=$1 text=$2 limit=$3
  for _ in $(seq $((limit * 10))); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "timed out waiting for '$text' in $file" >&2
  cat "$file" >&2 || true
  return 1
}

# start_server PORT LOG [krvserv options...]: sets server_pid.
start_server() {
  local port=$1 log=$2
  shift 2
  build/krvserv --no-http --port "$port" "$@" 2>"$log" &
  server_pid=$!
  started_pids+=("$server_pid")
  wait_for_line "$log" "[krvserv] lobby udp://" 10
}

# start_echo PORT LOG: sets echo_pid.
start_echo() {
  local port=$1 log=$2
  build/krvload echo --port "$port" >"$log" &
  echo_pid=$!
  started_pids+=("$echo_pid")
  wait_for_line "$log" "krvload echo udp://" 10
}

# start_idle PORT COUNT LOG [--echo]: K silent established peers, from
# addresses of their own; sets idle_pid.
start_idle() {
  local port=$1 count=$2 log=$3
  shift 3
  build/krvload idle --port "$port" --peers "$count" --source 127.43.0.1 --timeout 300 "$@" >"$log" &
  idle_pid=$!
  started_pids+=("$idle_pid")
  wait_for_line "$log" "  established " 320
  if ! grep -qF "  established       $count of $count" "$log"; then
    echo "idle peers did not all establish:" >&2
    cat "$log" >&2
    return 1
  fi
}

# The value after a report label: report_field FILE "pongs per second" 1
report_field() {
  awk -v label="$2" -v n="$3" 'index($0, "  " label) == 1 {
    sub("^  " label " *", ""); split($0, f, " "); print f[n]; exit }' "$1"
}

median() { tr ' ' '\n' | awk 'NF && $1 != "n/a"' | sort -g | awk '{ v[NR] = $1 } END {
  if (NR == 0) { print "n/a"; exit }
  if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# The rounds' values of one table cell, "a / b / c".
cell() { awk '{ $1 = $1; gsub(/ /, " / "); print }' <<<"$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 > 0 && a != "n/a") printf "%.2f", a / b; else print "n/a" }'; }

# ping_once TARGET_KIND IDLE_COUNT ROUND: one measured ping run against a
# fresh echo or krvserv, with the idle peers held meanwhile. Sets ping_pps
# and ping_p50 ("n/a" when the run failed).
ping_once() {
  local kind=$1 idle=$2 round=$3
  local port tag="$kind-$idle-$round" target_pid echo_flag=()
  port=$(free_port)
  if [[ $kind == echo ]]; then
    start_echo "$port" "$work/$tag.target.log"
    target_pid=$echo_pid
    echo_flag=(--echo)
  else
    start_server "$port" "$work/$tag.target.log"
    target_pid=$server_pid
  fi
  idle_pid=""
  if ((idle > 0)); then start_idle "$port" "$idle" "$work/$tag.idle.log" "${echo_flag[@]}"; fi
  local status=0
  build/krvload ping --port "$port" --peers "$PING_PEERS" --rate "$PING_RATE" \
    --duration "$PING_SECONDS" --timeout 300 --server-pid "$target_pid" "${echo_flag[@]}" \
    >"$work/$tag.ping.log" 2>&1 || status=$?
  [[ -n "$idle_pid" ]] && stop_pid "$idle_pid"
  stop_pid "$target_pid"
  ping_pps=n/a
  ping_p50=n/a
  if ((status != 0)); then
    echo "  $tag: ping run failed (status $status):" >&2
    tail -5 "$work/$tag.ping.log" >&2
    return
  fi
  ping_pps=$(report_field "$work/$tag.ping.log" "pongs per second" 1)
  ping_p50=$(report_field "$work/$tag.ping.log" "round trip ms" 2)
}

declare -A echo_rounds server_rounds echo_p50 server_p50
echo "== ping: $PING_PEERS peers at $PING_RATE/s, $ROUNDS rounds, echo and krvserv alternating"
for idle in $IDLE_COUNTS; do
  for round in $(seq "$ROUNDS"); do
    ping_once echo "$idle" "$round"
    e_pps=$ping_pps e_p50=$ping_p50
    ping_once krvserv "$idle" "$round"
    s_pps=$ping_pps s_p50=$ping_p50
    echo "  idle $idle round $round: echo $e_pps/s (p50 $e_p50 ms), krvserv $s_pps/s (p50 $s_p50 ms)"
    echo_rounds[$idle]+="$e_pps "
    server_rounds[$idle]+="$s_pps "
    echo_p50[$idle]+="$e_p50 "
    server_p50[$idle]+="$s_p50 "
  done
done

echo "== memory and idle CPU: $MEMORY_PEERS idle peers for 10 s"
port=$(free_port)
start_server "$port" "$work/memory.target.log"
memory_status=0
build/krvload idle --port "$port" --peers "$MEMORY_PEERS" --duration 10 --timeout 300 \
  --server-pid "$server_pid" >"$work/memory.idle.log" 2>&1 || memory_status=$?
stop_pid "$server_pid"
idle_cpu=$(report_field "$work/memory.idle.log" "server cpu" 1)
idle_cpu=${idle_cpu%\%}
rss_before=$(report_field "$work/memory.idle.log" "server rss" 1)
rss_after=$(report_field "$work/memory.idle.log" "server rss" 4)
bytes_per_peer=$(awk -v a="$rss_after" -v b="$rss_before" -v k="$MEMORY_PEERS" \
  'BEGIN { if (a != "" && b != "") printf "%.0f", (a - b) * 1024 / k; else print "n/a" }')
((memory_status == 0)) || { echo "  idle run failed:" >&2; tail -5 "$work/memory.idle.log" >&2; }
echo "  idle cpu ${idle_cpu:-n/a}, ${bytes_per_peer} bytes per idle peer"

declare -A match_time match_rtt match_failed match_rooms match_room_bytes
echo "== match: ${MATCH_COUNTS// /, } clients"
for clients in $MATCH_COUNTS; do
  port=$(free_port)
  start_server "$port" "$work/match-$clients.target.log" "${SERVER_TIMERS[@]}"
  status=0
  build/krvload match --port "$port" --clients "$clients" --timeout 300 --server-pid "$server_pid" \
    >"$work/match-$clients.log" 2>&1 || status=$?
  stop_pid "$server_pid"
  log="$work/match-$clients.log"
  match_time[$clients]=$(awk '/first Connect to last BeginMatch/ { print $(NF - 1) }' "$log")
  match_rtt[$clients]="$(report_field "$log" "rpc round trip ms" 2) / $(report_field "$log" "rpc round trip ms" 4) / $(report_field "$log" "rpc round trip ms" 6)"
  reached=$(report_field "$log" "in the match" 1)
  match_failed[$clients]=$((clients - ${reached:-0}))
  rooms=$(grep -c "Partida iniciada" "$work/match-$clients.target.log" || true)
  match_rooms[$clients]=$rooms
  before=$(report_field "$log" "server rss" 1)
  after=$(report_field "$log" "server rss" 4)
  match_room_bytes[$clients]=$(awk -v a="$after" -v b="$before" -v n="$clients" -v r="$rooms" \
    -v p="$bytes_per_peer" 'BEGIN { if (r > 0 && a != "" && p != "n/a")
      printf "%.0f", ((a - b) * 1024 - n * p) / r; else print "n/a" }')
  echo "  $clients clients: ${match_time[$clients]:-n/a} s, rtt p50/p99/max ${match_rtt[$clients]} ms, ${match_failed[$clients]} failed, $rooms rooms"
  ((status == 0)) || tail -20 "$log" >&2
done

echo "== micro-benchmarks"
micro="$work/micro.txt"
: >"$micro"
for target in "${bench_targets[@]}"; do
  echo "$target" >>"$micro"
  "build/bench/$target" --benchmark_min_time="$BENCH_MIN_TIME" --benchmark_color=false 2>&1 |
    grep -vE '^([0-9]{4}-|Running |Run on|CPU Caches|  L[0-9]|Load Average|\*\*\*|-----|\[krvserv\] )' >>"$micro" || true
  echo >>"$micro"
done

# ---- the plot: ping throughput against idle peers, krvserv and the echo
plot_data="$work/plot.dat"
: >"$plot_data"
for idle in $IDLE_COUNTS; do
  ((idle > 0)) || continue
  e=$(median <<<"${echo_rounds[$idle]}")
  s=$(median <<<"${server_rounds[$idle]}")
  echo "$idle $e $s" >>"$plot_data"
done
gnuplot <<EOF
set terminal svg size 720,420 dynamic font "sans,12" background "white"
set output "bench/ping_vs_idle.svg"
set title "Ping throughput with idle established peers ($PING_PEERS pinging at $PING_RATE/s each)"
set xlabel "idle established peers"
set ylabel "pongs per second (median of $ROUNDS rounds)"
set logscale x
set xrange [5:20000]
set yrange [0:*]
set grid
set key right center
set format y "%.0f"
plot "$plot_data" using 1:2 with linespoints lw 2 pt 7 title "bare echo (same loop shape)", \
     "$plot_data" using 1:3 with linespoints lw 2 pt 5 title "krvserv"
EOF

# ---- bench/README.md
commit=$(git rev-parse --short HEAD)
git diff --quiet HEAD -- src tools || commit="$commit (with uncommitted changes)"
cpu_model=$(lscpu | awk -F: '/Model name/ { gsub(/^ +/, "", $2); print $2; exit }')
mem_total=$(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)
base_idle=$(awk '{ print $1; exit }' <<<"$IDLE_COUNTS")
ten_figure=$(median <<<"${server_rounds[10]:-}")

check() { awk -v v="$1" -v t="$2" -v op="$3" 'BEGIN { if (v == "n/a" || v == "") print "n/a";
  else if ((op == ">=" && v + 0 >= t) || (op == "<" && v + 0 < t)) print "met"; else print "not met" }'; }

{
  cat <<EOF
# Benchmarks

What one box carries, measured from outside by \`tools/krvload\` against the
release build, and the micro-benchmarks of the hot paths. Every figure below
comes from one run of the command; it rewrites this file and
[ping_vs_idle.svg](ping_vs_idle.svg). Not part of CI: it loads several cores
for several minutes, so run it alone on the machine.

    $command_line

- machine: $cpu_model, $(nproc) cores, $mem_total, Linux $(uname -r)
- date: $(date -u '+%Y-%m-%d %H:%M UTC')
- code: commit $commit
- ping: $PING_PEERS established peers at $PING_RATE pings a second each
  ($((PING_PEERS * PING_RATE)) offered a second), $PING_SECONDS s measured after a
  1 s warm-up, $ROUNDS rounds alternating the bare echo and krvserv, each
  against a fresh process; idle peers are held by a second krvload from
  addresses of their own (against the echo, which keeps nothing per peer,
  they only hold their sockets)
- match: krvserv \`${SERVER_TIMERS[*]}\` (rooms of 10, up to 9 bots)

## Figures

| measure | figure | target | |
|---|---|---|---|
EOF
  e0=$(median <<<"${echo_rounds[$base_idle]}")
  s0=$(median <<<"${server_rounds[$base_idle]}")
  r0=$(ratio "$s0" "$e0")
  echo "| ping throughput, $base_idle idle peers: krvserv / echo | $s0 / $e0 pongs/s = **$r0** | ≥ 0.9 | $(check "$r0" 0.9 ">=") |"
  for idle in $IDLE_COUNTS; do
    [[ $idle == 10 || $idle == "$base_idle" ]] && continue
    s=$(median <<<"${server_rounds[$idle]}")
    r=$(ratio "$s" "$ten_figure")
    if [[ $idle == 10000 ]]; then target="≥ 0.9"; verdict=$(check "$r" 0.9 ">="); else target=""; verdict=""; fi
    echo "| ping throughput, $idle idle peers / 10 idle peers | $s / $ten_figure pongs/s = **$r** | $target | $verdict |"
  done
  for clients in $MATCH_COUNTS; do
    p99=$(awk -F' / ' '{ print $2 }' <<<"${match_rtt[$clients]}")
    if [[ $clients == 2000 ]]; then
      target="all reach BeginMatch, p99 < 5 ms"
      verdict=$([[ ${match_failed[$clients]} == 0 ]] && check "$p99" 5 "<" || echo "not met")
    else target=""; verdict=""; fi
    echo "| match, $clients clients: first Connect to last BeginMatch | ${match_time[$clients]:-n/a} s, ${match_failed[$clients]} failed, RPC round trip p50 / p99 / max ${match_rtt[$clients]} ms | $target | $verdict |"
  done
  echo "| server CPU with $MEMORY_PEERS idle peers | ${idle_cpu:-n/a} % of a core | < 1 % | $(check "${idle_cpu:-n/a}" 1 "<") |"
  echo "| resident memory per idle established peer | $bytes_per_peer bytes | < 2048 | $(check "$bytes_per_peer" 2048 "<") |"
  for clients in $MATCH_COUNTS; do
    echo "| resident memory per room ($clients clients, ${match_rooms[$clients]} rooms, less the peers) | ${match_room_bytes[$clients]} bytes | | |"
  done
  cat <<EOF

![ping throughput against idle peers](ping_vs_idle.svg)

## Ping, round by round

| idle peers | echo pongs/s | krvserv pongs/s | echo p50 ms | krvserv p50 ms | krvserv / echo (medians) |
|---|---|---|---|---|---|
EOF
  for idle in $IDLE_COUNTS; do
    e=$(median <<<"${echo_rounds[$idle]}")
    s=$(median <<<"${server_rounds[$idle]}")
    echo "| $idle | $(cell "${echo_rounds[$idle]}") | $(cell "${server_rounds[$idle]}") | $(cell "${echo_p50[$idle]}") | $(cell "${server_p50[$idle]}") | $(ratio "$s" "$e") |"
  done
  cat <<EOF

## Match reports

EOF
  for clients in $MATCH_COUNTS; do
    echo '```'
    # The report without its line per failed client (those stay in the
    # tool's own output); the count of them instead.
    awk '/^  failed: peer / { failed++; next } { print } /^result:/ { exit }
      END { if (failed) printf "(%d lines \"failed: peer ...\" left out)\n", failed }' \
      "$work/match-$clients.log"
    echo '```'
  done
  cat <<EOF

## Micro-benchmarks

\`build/bench/bench_*\`, \`--benchmark_min_time=$BENCH_MIN_TIME\`:

\`\`\`
EOF
  cat "$micro"
  cat <<EOF
\`\`\`

## How the figures are taken

- **pongs per second**: pongs received during the measured window, divided by
  its length. When the offered load is above what a process answers, the
  figure is the most it answers and the rest is lost in its socket buffer.
  Round trips and losses are those of pings sent in the window.
- **ratios**: of the medians over the rounds; echo and krvserv alternate so
  that both see the same machine.
- **memory per idle peer**: the server's resident memory with $MEMORY_PEERS
  established idle peers less that before the first Connect, divided by
  $MEMORY_PEERS. **Per room**: the growth over a match run less the peers'
  share, divided by the rooms started.
- **idle CPU**: the server's user and system time (from /proc) over 10 s
  with $MEMORY_PEERS established peers that send nothing.
- \`krvload\` paces every peer below the server's limit of 40 datagrams a
  second; see \`krvload --help\` and \`tools/krvload/\`.
EOF
} >bench/README.md

echo "== wrote bench/README.md and bench/ping_vs_idle.svg"
