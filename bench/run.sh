#!/usr/bin/env bash
# Measures what one core and one box carry, in one go, and writes the
# figures into bench/README.md with the plots bench/ping_vs_peers.svg
# (pongs a second against active peers) and bench/p99_vs_peers.svg (round
# trip p99 against active peers):
#
#   - the ramp: the offered load of the batched echo is raised (more
#     pinging peers at 30 a second each) until it answers less than 90 % of
#     it, and the script says where it saturated, or that it never did;
#   - ping against active peers (PEER_COUNTS) for five targets, each round
#     against a fresh process, the targets alternating so that all see the
#     same machine: the bare echo (`krvload echo`: poll, recvfrom, sendto),
#     the batched echo (`krvload echo --batched`: recvmmsg/sendmmsg of 32),
#     an ENet server of the same shape (bench/enet_anchor, where libenet is
#     installed), krvserv on the lobby thread alone (`--io-threads off`) and
#     krvserv with its socket threads (`--io-threads on`);
#   - the goals as ratios of medians: krvserv alone / batched echo at
#     20,000 peers, krvserv alone at 30,000 / at 12,000 peers, the best
#     krvserv with threads / the best batched echo;
#   - one instance per core: INSTANCES krvserv processes on ports of their
#     own, each on a core of its own with a generator of its own;
#   - `krvload match` with MATCH_COUNTS clients against krvserv as
#     installed (`--io-threads auto`, messages packed) and its anchors:
#     `--coalesce off`, `--io-threads off` and `--io-threads on`;
#   - resident memory per idle established peer and the CPU share of a
#     server holding 10,000 idle peers;
#   - the Google Benchmark micro-benchmarks in build/bench.
#
#   bench/run.sh
#
# Cores: every process is pinned with taskset. The target runs on
# SERVER_CORES (its first core for the single-threaded targets, all of them
# for krvserv with threads); each generator takes GENERATOR_CORES cores of
# its own after those. A layout that needs more cores than the machine has
# stops the script before anything runs. A generator holds at most PEERS_PER_GENERATOR peers
# (one socket each, under the descriptor limit); larger counts are split
# over several generators from address ranges of their own, whose figures
# are summed (pongs) or taken at their worst (p99).
#
# Settings (environment): ROUNDS (3), PEER_COUNTS ("1000 5000 10000 12000
# 20000 30000"), ENET_COUNTS ("1000 4000"), PING_RATE (30), PING_SECONDS (5,
# measured after WARMUP_SECONDS, 2), SERVER_CORES ("1-4"), GENERATOR_CORES
# (3), PEERS_PER_GENERATOR (10000), RAMP_MAX (40000), INSTANCES (3),
# INSTANCE_PEERS (10000), MATCH_COUNTS ("1000 2000"), MEMORY_PEERS (10000),
# BENCH_MIN_TIME (0.2 s per micro-benchmark). Builds the release
# configuration in build/ when needed; scripts/deps.sh --bench installs
# gnuplot and libenet-dev.
#
# Not part of CI: it loads most of the machine's cores for many minutes.
# Every process it starts is stopped by its pid; all traffic stays on
# 127.0.0.0/8.
set -euo pipefail
cd "$(dirname "$0")/.."

given=""
for name in ROUNDS PEER_COUNTS ENET_COUNTS PING_RATE PING_SECONDS WARMUP_SECONDS SERVER_CORES \
  GENERATOR_CORES PEERS_PER_GENERATOR RAMP_MAX INSTANCES INSTANCE_PEERS MATCH_COUNTS MEMORY_PEERS \
  BENCH_MIN_TIME; do
  [[ -n "${!name:-}" ]] && given+="$name=\"${!name}\" "
done
command_line="${given}bench/run.sh"

ROUNDS=${ROUNDS:-3}
PEER_COUNTS=${PEER_COUNTS:-"1000 5000 10000 12000 20000 30000"}
ENET_COUNTS=${ENET_COUNTS:-"1000 4000"}
PING_RATE=${PING_RATE:-30}
PING_SECONDS=${PING_SECONDS:-5}
WARMUP_SECONDS=${WARMUP_SECONDS:-2}
SERVER_CORES=${SERVER_CORES:-"1-4"}
GENERATOR_CORES=${GENERATOR_CORES:-3}
PEERS_PER_GENERATOR=${PEERS_PER_GENERATOR:-10000}
RAMP_MAX=${RAMP_MAX:-40000}
INSTANCES=${INSTANCES:-3}
INSTANCE_PEERS=${INSTANCE_PEERS:-10000}
MATCH_COUNTS=${MATCH_COUNTS:-"1000 2000"}
MEMORY_PEERS=${MEMORY_PEERS:-10000}
BENCH_MIN_TIME=${BENCH_MIN_TIME:-0.2}
SERVER_TIMERS=(--bot-fill-interval 0.1 --selection-timeout 5 --launch-delay 0.1)

scripts/deps.sh --bench >/dev/null

echo "== building the release configuration in build/"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ >/dev/null
bench_targets=()
for source in bench/bench_*.cpp; do
  [[ -e "$source" ]] && bench_targets+=("$(basename "$source" .cpp)")
done
cmake --build build -j 4 --target krvserv krvload "${bench_targets[@]}" >/dev/null
have_enet=0
if cmake --build build -j 4 --target enet_anchor >/dev/null 2>&1 && [[ -x build/bench/enet_anchor ]]; then
  have_enet=1
fi

# The cores: the target's first, all of its own, and those after them.
first_core=${SERVER_CORES%%-*}
first_core=${first_core%%,*}
last_core=${SERVER_CORES##*-}
last_core=${last_core##*,}
cores=$(nproc)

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

# The cores of generator $1 (0, 1, ...) after core $2: "a-b". Never wraps
# onto the target's cores: the layout is checked before anything runs.
generator_cores() {
  local from=$(($2 + 1 + $1 * GENERATOR_CORES))
  echo "$from-$((from + GENERATOR_CORES - 1))"
}

# The CPUs of SERVER_CORES ("1-4", "1,3,5-6") and the sender threads
# krvserv runs on them: one below four, then one per CPU past two, up to four.
server_cpus=0
for part in ${SERVER_CORES//,/ }; do
  if [[ $part == *-* ]]; then server_cpus=$((server_cpus + ${part#*-} - ${part%-*} + 1))
  else server_cpus=$((server_cpus + 1)); fi
done
if ((server_cpus < 4)); then senders=1; else senders=$((server_cpus - 2 > 4 ? 4 : server_cpus - 2)); fi

# The most generators any step runs at once, and the last core they need.
most_generators=$(((RAMP_MAX + PEERS_PER_GENERATOR - 1) / PEERS_PER_GENERATOR))
for peers in $PEER_COUNTS $ENET_COUNTS; do
  g=$(((peers + PEERS_PER_GENERATOR - 1) / PEERS_PER_GENERATOR))
  ((g > most_generators)) && most_generators=$g
done
last_needed=$((last_core + most_generators * GENERATOR_CORES))
instances_last=$((first_core + INSTANCES - 1 + INSTANCES * GENERATOR_CORES))
((instances_last > last_needed)) && last_needed=$instances_last
if ((last_needed >= cores)); then
  echo "bench/run.sh: this layout needs cores 0-$last_needed (the target on $SERVER_CORES, up to" \
    "$most_generators generators of $GENERATOR_CORES cores after it) and this machine has $cores;" \
    "lower RAMP_MAX or PEER_COUNTS, or set SERVER_CORES, GENERATOR_CORES or PEERS_PER_GENERATOR" >&2
  exit 2
fi

# start_target KIND PORT LOG CORES: sets target_pid. KIND is one of echo,
# batched, enet, krvserv (lobby thread alone), threads (with socket threads).
start_target() {
  local kind=$1 port=$2 log=$3 on=$4
  case $kind in
    echo) taskset -c "$on" build/krvload echo --port "$port" >"$log" 2>&1 & ;;
    batched) taskset -c "$on" build/krvload echo --batched --port "$port" >"$log" 2>&1 & ;;
    enet) taskset -c "$on" build/bench/enet_anchor server --port "$port" >"$log" 2>&1 & ;;
    krvserv) taskset -c "$on" build/krvserv --no-http --io-threads off --port "$port" "${@:5}" 2>"$log" & ;;
    threads) taskset -c "$on" build/krvserv --no-http --io-threads on --port "$port" "${@:5}" 2>"$log" & ;;
    auto) taskset -c "$on" build/krvserv --no-http --port "$port" "${@:5}" 2>"$log" & ;;
    unpacked) taskset -c "$on" build/krvserv --no-http --coalesce off --port "$port" "${@:5}" 2>"$log" & ;;
  esac
  target_pid=$!
  started_pids+=("$target_pid")
  case $kind in
    echo | batched) wait_for_line "$log" "krvload echo udp://" 10 ;;
    enet) wait_for_line "$log" "enet_anchor server udp://" 10 ;;
    *) wait_for_line "$log" "[krvserv] lobby udp://" 10 ;;
  esac
}

target_cores() {
  case $1 in
    threads | auto | unpacked) echo "$SERVER_CORES" ;;
    *) echo "$first_core" ;;
  esac
}

# The value after a report label: report_field FILE "pongs per second" 1
report_field() {
  awk -v label="$2" -v n="$3" 'index($0, "  " label) == 1 {
    sub("^  " label " *", ""); split($0, f, " "); print f[n]; exit }' "$1"
}

median() { tr ' ' '\n' | awk 'NF && $1 != "n/a"' | sort -g | awk '{ v[NR] = $1 } END {
  if (NR == 0) { print "n/a"; exit }
  if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
range() { tr ' ' '\n' | awk 'NF && $1 != "n/a"' | sort -g | awk '{ v[NR] = $1 } END {
  if (NR == 0) print "n/a"; else if (v[1] == v[NR]) print v[1]; else print v[1] "–" v[NR] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 > 0 && a != "n/a" && a != "") printf "%.2f", a / b; else print "n/a" }'; }
check() { awk -v v="$1" -v t="$2" -v op="$3" 'BEGIN { if (v == "n/a" || v == "") print "n/a";
  else if ((op == ">=" && v + 0 >= t) || (op == "<" && v + 0 < t)) print "met"; else print "not met" }'; }

# ping_run KIND PEERS TAG PORT BASE_CORE: the generators for PEERS peers
# against the target on PORT, in parallel, on cores after BASE_CORE. Sets
# run_pps (summed), run_p99 (the worst), run_cpu (the target's share of a
# core, first generator's window), run_note (why a figure is bounded or
# missing; empty when not).
ping_run() {
  local kind=$1 peers=$2 tag=$3 port=$4 base=$5
  local gens=$(((peers + PEERS_PER_GENERATOR - 1) / PEERS_PER_GENERATOR))
  local g pids=() share status failed=0 echo_flag=()
  [[ $kind == echo || $kind == batched ]] && echo_flag=(--echo)
  for ((g = 0; g < gens; g++)); do
    share=$((peers / gens + (g < peers % gens ? 1 : 0)))
    local on log="$work/$tag.gen$g.log"
    on=$(generator_cores "$g" "$base")
    if [[ $kind == enet ]]; then
      taskset -c "$on" build/bench/enet_anchor ping --port "$port" --peers "$share" \
        --rate "$PING_RATE" --duration "$PING_SECONDS" --warmup "$WARMUP_SECONDS" \
        --threads "$GENERATOR_CORES" --timeout 120 >"$log" 2>&1 &
    else
      taskset -c "$on" build/krvload ping --port "$port" --peers "$share" --rate "$PING_RATE" \
        --duration "$PING_SECONDS" --warmup "$WARMUP_SECONDS" --threads "$GENERATOR_CORES" \
        --source "127.$((42 + g)).0.1" --timeout 120 --server-pid "$target_pid" \
        "${echo_flag[@]}" >"$log" 2>&1 &
    fi
    pids+=($!)
    started_pids+=($!)
  done
  for g in "${!pids[@]}"; do
    status=0
    wait "${pids[$g]}" || status=$?
    local kept=() p
    for p in "${started_pids[@]}"; do [[ $p == "${pids[$g]}" ]] || kept+=("$p"); done
    started_pids=("${kept[@]}")
    ((status == 0)) || failed=1
  done
  run_pps=0 run_p99=0 run_note="" run_cpu=n/a
  local sent_rate offered=$((peers * PING_RATE)) behind=0
  for ((g = 0; g < gens; g++)); do
    local log="$work/$tag.gen$g.log"
    if ! grep -q "^result: ok" "$log"; then
      run_pps=n/a run_p99=n/a
      if grep -qi "too many open files\|descriptor" "$log"; then run_note="descriptor limit"
      else run_note="run failed: $(grep -m1 'result:' "$log" || tail -1 "$log")"; fi
      echo "  $tag: generator $g failed:" >&2
      tail -3 "$log" >&2
      return
    fi
    run_pps=$(awk -v a="$run_pps" -v b="$(report_field "$log" "pongs per second" 1)" 'BEGIN { printf "%.1f", a + b }')
    run_p99=$(awk -v a="$run_p99" -v b="$(report_field "$log" "round trip ms" 4)" 'BEGIN { printf "%.3f", (b > a ? b : a) }')
    sent_rate=$(report_field "$log" "pings sent" 2 | tr -d '(/s)')
    behind=$(awk -v b="$behind" -v s="$sent_rate" 'BEGIN { printf "%.1f", b + s }')
    ((g == 0)) && run_cpu=$(report_field "$log" "server cpu" 1 | tr -d '%')
  done
  # A generator that could not send what it should have bounds the run; so
  # does a shared machine that kept the load from a single-threaded target
  # which then answered less than it was offered without using its core.
  if awk -v s="$behind" -v o="$offered" 'BEGIN { exit !(s < 0.95 * o) }'; then
    run_note="generator-bound: sent $(printf '%.0f' "$behind")/s of $offered/s"
  elif [[ $kind != threads && $run_cpu != n/a && -n $run_cpu ]] &&
    awk -v p="$run_pps" -v o="$offered" -v c="$run_cpu" 'BEGIN { exit !(p < 0.95 * o && c < 90) }'; then
    run_note="bound outside the target: it answered less than offered at ${run_cpu}% of a core"
  fi
  ((failed == 0)) || [[ -n $run_note ]] || run_note="a generator exited with a failure"
}

# ping_once KIND PEERS ROUND: one measured run against a fresh target.
ping_once() {
  local kind=$1 peers=$2 round=$3 port on
  if [[ $kind == enet && $have_enet == 0 ]]; then
    run_pps=n/a run_p99=n/a run_cpu=n/a run_note="libenet not installed"
    return
  fi
  if [[ $kind == enet ]] && ((peers > 4095)); then
    run_pps=n/a run_p99=n/a run_cpu=n/a run_note="one ENet host holds at most 4095 peers"
    return
  fi
  port=$(free_port)
  on=$(target_cores "$kind")
  start_target "$kind" "$port" "$work/$kind-$peers-$round.target.log" "$on"
  ping_run "$kind" "$peers" "$kind-$peers-$round" "$port" "$last_core"
  stop_pid "$target_pid"
}

# ---- the ramp: the batched echo's offered load raised until it saturates
echo "== ramp: the batched echo, pinging peers at $PING_RATE/s each, doubled until it answers < 90 %"
ramp_lines=""
saturated_at=""
peers=2500
while ((peers <= RAMP_MAX)); do
  ping_once batched "$peers" ramp
  offered=$((peers * PING_RATE))
  share=$(ratio "$run_pps" "$offered")
  echo "  $peers peers: offered $offered/s, answered $run_pps/s ($share) ${run_note}"
  ramp_lines+="| $peers | $offered | $run_pps | $share | ${run_note} |"$'\n'
  if [[ -z $run_note ]] && awk -v s="$share" 'BEGIN { exit !(s != "n/a" && s < 0.9) }'; then
    saturated_at=$peers
    break
  fi
  peers=$((peers * 2))
done
if [[ -n $saturated_at ]]; then
  ramp_verdict="the batched echo saturates at $saturated_at peers ($((saturated_at * PING_RATE)) offered a second, $run_pps answered)"
else
  ramp_verdict="the batched echo did NOT saturate up to $RAMP_MAX peers: the ceilings below are bounded by the generators, not the targets"
fi
echo "  $ramp_verdict"

# ---- ping against active peers, the targets alternating round by round
kinds=(echo batched enet krvserv threads)
declare -A pps p99 cpu note
echo "== ping: active peers ${PEER_COUNTS// /, } at $PING_RATE/s, $ROUNDS rounds"
all_counts=$(tr ' ' '\n' <<<"$PEER_COUNTS $ENET_COUNTS" | sort -n | uniq | tr '\n' ' ')
for peers in $all_counts; do
  for round in $(seq "$ROUNDS"); do
    line="  $peers peers, round $round:"
    for kind in "${kinds[@]}"; do
      if [[ $kind == enet ]]; then
        [[ " $ENET_COUNTS " == *" $peers "* ]] || continue
      else
        [[ " $PEER_COUNTS " == *" $peers "* ]] || continue
      fi
      ping_once "$kind" "$peers" "$round"
      pps[$kind,$peers]+="$run_pps "
      p99[$kind,$peers]+="$run_p99 "
      cpu[$kind,$peers]+="$run_cpu "
      [[ -n $run_note ]] && note[$kind,$peers]=$run_note
      line+=" $kind $run_pps/s p99 $run_p99${run_note:+ ($run_note)};"
    done
    echo "$line"
  done
done

# ---- one instance per core
echo "== $INSTANCES instances of krvserv (lobby thread alone), one core each, $INSTANCE_PEERS peers each"
instance_pids=()
instance_ports=()
for ((i = 0; i < INSTANCES; i++)); do
  port=$(free_port)
  start_target krvserv "$port" "$work/instance-$i.target.log" "$((first_core + i))"
  instance_pids+=("$target_pid")
  instance_ports+=("$port")
done
gen_pids=()
for ((i = 0; i < INSTANCES; i++)); do
  on=$(generator_cores "$i" "$((first_core + INSTANCES - 1))")
  taskset -c "$on" build/krvload ping --port "${instance_ports[$i]}" --peers "$INSTANCE_PEERS" \
    --rate "$PING_RATE" --duration "$PING_SECONDS" --warmup "$WARMUP_SECONDS" \
    --threads "$GENERATOR_CORES" --source "127.$((60 + i)).0.1" --timeout 120 \
    --server-pid "${instance_pids[$i]}" >"$work/instance-$i.log" 2>&1 &
  gen_pids+=($!)
  started_pids+=($!)
done
for pid in "${gen_pids[@]}"; do wait "$pid" || true; done
instance_total=0
instance_cells=""
for ((i = 0; i < INSTANCES; i++)); do
  stop_pid "${instance_pids[$i]}"
  v=$(report_field "$work/instance-$i.log" "pongs per second" 1)
  v=${v:-0}
  instance_cells+="$v "
  instance_total=$(awk -v a="$instance_total" -v b="$v" 'BEGIN { printf "%.1f", a + b }')
done
echo "  total $instance_total pongs/s (${instance_cells% })"

# ---- memory and idle CPU
echo "== memory and idle CPU: $MEMORY_PEERS idle peers for 10 s"
port=$(free_port)
start_target krvserv "$port" "$work/memory.target.log" "$first_core"
memory_status=0
taskset -c "$(generator_cores 0 "$last_core")" build/krvload idle --port "$port" \
  --peers "$MEMORY_PEERS" --duration 10 --timeout 300 --server-pid "$target_pid" \
  >"$work/memory.idle.log" 2>&1 || memory_status=$?
stop_pid "$target_pid"
idle_cpu=$(report_field "$work/memory.idle.log" "server cpu" 1)
idle_cpu=${idle_cpu%\%}
rss_before=$(report_field "$work/memory.idle.log" "server rss" 1)
rss_after=$(report_field "$work/memory.idle.log" "server rss" 4)
bytes_per_peer=$(awk -v a="$rss_after" -v b="$rss_before" -v k="$MEMORY_PEERS" \
  'BEGIN { if (a != "" && b != "") printf "%.0f", (a - b) * 1024 / k; else print "n/a" }')
((memory_status == 0)) || { echo "  idle run failed:" >&2; tail -5 "$work/memory.idle.log" >&2; }
echo "  idle cpu ${idle_cpu:-n/a}, ${bytes_per_peer} bytes per idle peer"

# ---- match
declare -A match_time match_rtt match_failed
# The default (auto, messages packed) against its two anchors: one message
# per datagram, and the lobby thread alone; then with the threads always on.
match_kinds=(auto unpacked krvserv threads)
echo "== match: ${MATCH_COUNTS// /, } clients, each krvserv mode"
for kind in "${match_kinds[@]}"; do
  for clients in $MATCH_COUNTS; do
    port=$(free_port)
    start_target "$kind" "$port" "$work/match-$kind-$clients.target.log" "$(target_cores "$kind")" \
      "${SERVER_TIMERS[@]}"
    status=0
    taskset -c "$(generator_cores 0 "$last_core")" build/krvload match --port "$port" \
      --clients "$clients" --timeout 300 --server-pid "$target_pid" \
      >"$work/match-$kind-$clients.log" 2>&1 || status=$?
    stop_pid "$target_pid"
    log="$work/match-$kind-$clients.log"
    match_time[$kind,$clients]=$(awk '/first Connect to last BeginMatch/ { print $(NF - 1) }' "$log")
    match_rtt[$kind,$clients]="$(report_field "$log" "rpc round trip ms" 2) / $(report_field "$log" "rpc round trip ms" 4) / $(report_field "$log" "rpc round trip ms" 6)"
    reached=$(report_field "$log" "in the match" 1)
    match_failed[$kind,$clients]=$((clients - ${reached:-0}))
    echo "  $kind, $clients clients: ${match_time[$kind,$clients]:-n/a} s, rtt p50/p99/max ${match_rtt[$kind,$clients]} ms, ${match_failed[$kind,$clients]} failed"
    ((status == 0)) || tail -5 "$log" >&2
  done
done

echo "== micro-benchmarks"
micro="$work/micro.txt"
: >"$micro"
for target in "${bench_targets[@]}"; do
  echo "$target" >>"$micro"
  taskset -c "$first_core" "build/bench/$target" --benchmark_min_time="$BENCH_MIN_TIME" --benchmark_color=false 2>&1 |
    grep -vE '^([0-9]{4}-|Running |Run on|CPU Caches|  L[0-9]|Load Average|\*\*\*|-----|\[krvserv\] )' >>"$micro" || true
  echo >>"$micro"
done

# ---- the plots
declare -A label=([echo]="bare echo (poll, recvfrom, sendto)" [batched]="batched echo (recvmmsg/sendmmsg of 32)"
  [enet]="ENet server (one host)" [krvserv]="krvserv, lobby thread alone" [threads]="krvserv with socket threads"
  [auto]="krvserv as installed (io-threads auto, messages packed)"
  [unpacked]="krvserv, io-threads auto, one message per datagram")
plot_lines() {
  local column=$1 sep="" kind
  for kind in "${kinds[@]}"; do
    [[ -s "$work/plot.$kind.dat" ]] || continue
    printf '%s"%s" using 1:%s with linespoints lw 2 title "%s"' "$sep" "$work/plot.$kind.dat" "$column" "${label[$kind]}"
    sep=", "
  done
}
for kind in "${kinds[@]}"; do
  : >"$work/plot.$kind.dat"
  for peers in $all_counts; do
    [[ -n "${pps[$kind,$peers]:-}" ]] || continue
    m=$(median <<<"${pps[$kind,$peers]}")
    q=$(median <<<"${p99[$kind,$peers]}")
    [[ $m == n/a ]] || echo "$peers $m $q" >>"$work/plot.$kind.dat"
  done
done
gnuplot <<EOF
set terminal svg size 760,440 dynamic font "sans,12" background "white"
set output "bench/ping_vs_peers.svg"
set title "Pongs a second against active peers (each pinging at $PING_RATE/s)"
set xlabel "active peers"
set ylabel "pongs per second (median of $ROUNDS rounds)"
set yrange [0:*]
set grid
set key left top
set format y "%.0f"
plot $(plot_lines 2)
set output "bench/p99_vs_peers.svg"
set title "Round trip p99 against active peers (each pinging at $PING_RATE/s)"
set ylabel "round trip p99, ms (median of $ROUNDS rounds)"
set logscale y
set yrange [*:*]
set format y "%g"
plot $(plot_lines 3)
EOF
rm -f bench/ping_vs_idle.svg

# ---- bench/README.md
commit=$(git rev-parse --short HEAD)
git diff --quiet HEAD -- src tools bench/enet_anchor || commit="$commit (with uncommitted changes)"
cpu_model=$(lscpu | awk -F: '/Model name/ { gsub(/^ +/, "", $2); print $2; exit }')
mem_total=$(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)
med() { median <<<"${pps[$1,$2]:-}"; }
best() { # the highest median of a kind over the counts
  local kind=$1 peers best=n/a m
  for peers in $PEER_COUNTS; do
    m=$(med "$kind" "$peers")
    [[ $m == n/a ]] && continue
    if [[ $best == n/a ]] || awk -v a="$m" -v b="$best" 'BEGIN { exit !(a > b) }'; then best=$m; fi
  done
  echo "$best"
}
# The ratio of two kinds' rounds, as a range over the rounds paired in order.
# Pongs per CPU-second of each round of a kind at a count: the round's
# pongs a second over its share of a core.
per_cpu() {
  local a=(${pps[$1,$2]:-}) c=(${cpu[$1,$2]:-}) i out=""
  for i in "${!a[@]}"; do
    out+="$(awk -v p="${a[$i]}" -v c="${c[$i]:-}" 'BEGIN { if (c + 0 > 0) printf "%.0f", p * 100 / c; else print "n/a" }') "
  done
  echo "$out"
}
round_ratios() {
  local a=($1) b=($2) i out=""
  for i in "${!a[@]}"; do out+="$(ratio "${a[$i]}" "${b[$i]:-}") "; done
  range <<<"$out"
}

{
  cat <<EOF
# Benchmarks

What one core and one box carry, measured from outside by \`tools/krvload\`
against the release build, with three anchors measured in the same run,
and the micro-benchmarks of the hot paths. Every figure below comes from
one run of the command; it rewrites this file and the plots. Not part of
CI: it loads most of the cores for many minutes.

    $command_line

- machine: $cpu_model, $cores cores, $mem_total, Linux $(uname -r)
- date: $(date -u '+%Y-%m-%d %H:%M UTC')
- code: commit $commit
- ping: each peer pings $PING_RATE times a second (with its acknowledgements
  below the server's limit of 40 datagrams a second per peer), $PING_SECONDS s
  measured after a $WARMUP_SECONDS s warm-up, $ROUNDS rounds; in each round
  every target runs against a fresh process, one after the other
- cores: the target on core $first_core (krvserv with socket threads on
  $SERVER_CORES: the lobby, a receiver and $senders senders), each generator on $GENERATOR_CORES cores of its own, at
  most $PEERS_PER_GENERATOR peers per generator
- ramp: $ramp_verdict

## Goals

| measure | figure (medians) | rounds | target | |
|---|---|---|---|---|
EOF
  a=$(med krvserv 20000) b=$(med batched 20000) r=$(ratio "$a" "$b")
  echo "| ping, 20,000 peers: krvserv alone / batched echo | $a / $b = **$r** | $(round_ratios "${pps[krvserv,20000]:-}" "${pps[batched,20000]:-}") | ≥ 0.95 | $(check "$r" 0.95 ">=") |"
  a=$(med krvserv 30000) b=$(med krvserv 12000) r=$(ratio "$a" "$b")
  echo "| ceiling, krvserv alone: 30,000 / 12,000 active peers | $a / $b = **$r** | $(round_ratios "${pps[krvserv,30000]:-}" "${pps[krvserv,12000]:-}") | ≥ 0.98 | $(check "$r" 0.98 ">=") |"
  a=$(med threads 20000) b=$(med batched 20000) r=$(ratio "$a" "$b")
  echo "| ping, 20,000 peers: krvserv with socket threads ($senders senders, cores $SERVER_CORES) / batched echo (core $first_core), same rounds | $a / $b = **$r** | $(round_ratios "${pps[threads,20000]:-}" "${pps[batched,20000]:-}") | ≥ 2.0 | $(check "$r" 2.0 ">=") |"
  pa=$(per_cpu threads 20000) pb=$(per_cpu batched 20000)
  a=$(median <<<"$pa") b=$(median <<<"$pb") r=$(ratio "$a" "$b")
  echo "| ping, 20,000 peers: pongs per CPU-second, krvserv with socket threads / batched echo, same rounds | $a / $b = **$r** | $(round_ratios "$pa" "$pb") | ≥ 0.9 | $(check "$r" 0.9 ">=") |"
  a=$(best krvserv) b=$(best batched) r=$(ratio "$a" "$b")
  echo "| ping ceiling: krvserv alone / batched echo (best counts) | $a / $b = **$r** | | | |"
  for kind in "${match_kinds[@]}"; do
    for clients in $MATCH_COUNTS; do
      q=$(awk -F' / ' '{ print $2 }' <<<"${match_rtt[$kind,$clients]}")
      if [[ $clients == 2000 && $kind == auto ]]; then
        target="all reach BeginMatch, p99 < 5 ms"
        verdict=$([[ ${match_failed[$kind,$clients]} == 0 ]] && check "$q" 5 "<" || echo "not met")
      else target="" verdict=""; fi
      echo "| match, $clients clients at once, ${label[$kind]}: first Connect to last BeginMatch | ${match_time[$kind,$clients]:-n/a} s, ${match_failed[$kind,$clients]} failed, RPC p50 / p99 / max ${match_rtt[$kind,$clients]} ms | | $target | $verdict |"
    done
  done
  echo "| one box: $INSTANCES instances of krvserv alone, one core each, $INSTANCE_PEERS peers each | $instance_total pongs/s in all ($(tr ' ' '\n' <<<"$instance_cells" | awk 'NF' | paste -sd/ | sed 's|/| / |g')) | | | |"
  echo "| server CPU with $MEMORY_PEERS idle peers | ${idle_cpu:-n/a} % of a core | | < 1 % | $(check "${idle_cpu:-n/a}" 1 "<") |"
  echo "| resident memory per idle established peer | $bytes_per_peer bytes | | < 2048 | $(check "$bytes_per_peer" 2048 "<") |"
  cat <<EOF

![pongs a second against active peers](ping_vs_peers.svg)

![round trip p99 against active peers](p99_vs_peers.svg)

## Ping against active peers

Pongs a second, the median and the range over the rounds; then the round
trip p99 (median) and the target's CPU (median share of a core, from
/proc; not read for ENet). "n/a" and a note where the run could not
measure the target: a generator that could not send its share, the
descriptor limit, or ENet's limit of 4095 peers on one host.

| active peers | offered/s | target | pongs/s | range | p99 ms | CPU % | note |
|---|---|---|---|---|---|---|---|
EOF
  for peers in $all_counts; do
    for kind in "${kinds[@]}"; do
      [[ -n "${pps[$kind,$peers]:-}" ]] || continue
      echo "| $peers | $((peers * PING_RATE)) | ${label[$kind]} | $(med "$kind" "$peers") | $(range <<<"${pps[$kind,$peers]}") | $(median <<<"${p99[$kind,$peers]}") | $(median <<<"${cpu[$kind,$peers]}") | ${note[$kind,$peers]:-} |"
    done
  done
  cat <<EOF

## The ramp

| pinging peers | offered/s | answered/s | answered / offered | note |
|---|---|---|---|---|
$ramp_lines
## Match reports

EOF
  for kind in "${match_kinds[@]}"; do
    for clients in $MATCH_COUNTS; do
      echo "${label[$kind]}:"
      echo
      echo '```'
      awk '/^  failed: peer / { failed++; next } { print } /^result:/ { exit }
        END { if (failed) printf "(%d lines \"failed: peer ...\" left out)\n", failed }' \
        "$work/match-$kind-$clients.log"
      echo '```'
    done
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

- **pongs per second**: pongs received during the measured window, summed
  over the generators, divided by its length. When the offered load is
  above what a target answers, the figure is the most it answers and the
  rest is lost in its socket buffer. Round trips are those of the pings
  sent in the window; with several generators the p99 is the worst of
  theirs.
- **saturation**: a figure is a ceiling only where the offered load is
  above it; the ramp says from which load the batched echo answers less
  than 90 % of what it is offered.
- **ratios**: of the medians over the rounds; the ranges pair the rounds in
  order. All targets run in every round, so that they see the same
  machine; the machine is shared, so the ranges are wide.
- **one box**: the instances run at the same time, each pinned to a core
  of its own with a generator of its own; the generators share the same
  box, so the total is what the box carries while it also generates the
  load.
- **memory per idle peer**: the server's resident memory with $MEMORY_PEERS
  established idle peers less that before the first Connect, divided by
  $MEMORY_PEERS.
- **idle CPU**: the server's user and system time (from /proc) over 10 s
  with $MEMORY_PEERS established peers that send nothing.
- \`krvload\` paces every peer below the server's limit of 40 datagrams a
  second; see \`krvload --help\` and \`tools/krvload/\`. The ENet anchor is
  \`bench/enet_anchor\`, built from Debian's libenet-dev where it is
  installed; the server never links it.
EOF
} >bench/README.md

echo "== wrote bench/README.md, bench/ping_vs_peers.svg and bench/p99_vs_peers.svg"
