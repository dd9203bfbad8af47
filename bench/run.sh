#!/usr/bin/env bash
# Measures what one core and one box carry, in one go, and writes the
# figures into bench/README.md with the plots bench/ping_vs_peers.svg
# (pongs a second against active peers) and bench/p99_vs_peers.svg (round
# trip p99 against active peers):
#
#   - the ramp: the offered load of the batched echo is raised (more
#     pinging peers at 30 a second each) until it answers less than 90 % of
#     it, and the script says where it saturated, or that it never did;
#   - ping against active peers (PEER_COUNTS) for six targets, each run
#     against a fresh process; a round runs every load and every target
#     once, one after the other, so that every pair below was measured in
#     the same rounds on the same machine: the bare echo (`krvload echo`:
#     poll, recvfrom, sendto), the batched echo (`krvload echo --batched`:
#     recvmmsg/sendmmsg of 32), an ENet server of the same shape
#     (bench/enet_anchor, where libenet is installed), krvserv on the lobby
#     thread alone (`--io-threads off`), krvserv with its socket threads
#     (`--io-threads on`) and krvserv as installed (`--io-threads auto`);
#     every figure with the target's CPU and its pongs per CPU-second;
#   - the goals as paired ratios, each of two targets (or two loads) in the
#     same rounds, with the range over the rounds: krvserv alone / batched
#     echo at 20,000 peers, krvserv alone at 30,000 / at 12,000 peers,
#     krvserv with threads / batched echo at 20,000 peers (pongs and pongs
#     per CPU-second); a ratio that claims a ceiling is refused when the
#     side it divides by was not saturated in every round, and marked as a
#     lower bound when only the other side was not;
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
# (3), PEERS_PER_GENERATOR (10000), RAMP_MAX (30000), INSTANCES (3),
# INSTANCE_PEERS (10000), MATCH_COUNTS ("1000 2000"), MEMORY_PEERS (10000),
# BENCH_MIN_TIME (0.2 s per micro-benchmark), MACHINE_NOTE (a line on what
# else ran on the machine, written beside its description). The defaults
# take cores 1-13: they fit a machine of 14 cores or more. Builds the release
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
  BENCH_MIN_TIME MACHINE_NOTE; do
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
RAMP_MAX=${RAMP_MAX:-30000}
INSTANCES=${INSTANCES:-3}
INSTANCE_PEERS=${INSTANCE_PEERS:-10000}
MATCH_COUNTS=${MATCH_COUNTS:-"1000 2000"}
MEMORY_PEERS=${MEMORY_PEERS:-10000}
BENCH_MIN_TIME=${BENCH_MIN_TIME:-0.2}
MACHINE_NOTE=${MACHINE_NOTE:-}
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
# missing; empty when not) and run_sat (1 when the target was saturated:
# it answered less than 95 % of what it was offered, the generators sent
# all of it, and a single-threaded target used its core; else 0).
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
        --threads "$GENERATOR_CORES" --timeout 120 --server-pid "$target_pid" >"$log" 2>&1 &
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
  run_pps=0 run_p99=0 run_note="" run_cpu=n/a run_sat=0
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
  elif [[ $kind != threads && $kind != auto && $run_cpu != n/a && -n $run_cpu ]] &&
    awk -v p="$run_pps" -v o="$offered" -v c="$run_cpu" 'BEGIN { exit !(p < 0.95 * o && c < 90) }'; then
    run_note="bound outside the target: it answered less than offered at ${run_cpu}% of a core"
  fi
  ((failed == 0)) || [[ -n $run_note ]] || run_note="a generator exited with a failure"
  if [[ -z $run_note ]] && awk -v p="$run_pps" -v o="$offered" 'BEGIN { exit !(p < 0.95 * o) }'; then
    run_sat=1
  fi
}

# ping_once KIND PEERS ROUND: one measured run against a fresh target.
ping_once() {
  local kind=$1 peers=$2 round=$3 port on
  if [[ $kind == enet && $have_enet == 0 ]]; then
    run_pps=n/a run_p99=n/a run_cpu=n/a run_sat=0 run_note="libenet not installed"
    return
  fi
  if [[ $kind == enet ]] && ((peers > 4095)); then
    run_pps=n/a run_p99=n/a run_cpu=n/a run_sat=0 run_note="one ENet host holds at most 4095 peers"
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
core_full_at=""
peers=2500
while ((peers <= RAMP_MAX)); do
  ping_once batched "$peers" ramp
  offered=$((peers * PING_RATE))
  share=$(ratio "$run_pps" "$offered")
  echo "  $peers peers: offered $offered/s, answered $run_pps/s ($share) at ${run_cpu}% of a core ${run_note}"
  ramp_lines+="| $peers | $offered | $run_pps | $share | $run_cpu | ${run_note} |"$'\n'
  if [[ -z $core_full_at ]] && awk -v c="$run_cpu" 'BEGIN { exit !(c != "n/a" && c + 0 >= 95) }'; then
    core_full_at=$peers
  fi
  if [[ -z $run_note ]] && awk -v s="$share" 'BEGIN { exit !(s != "n/a" && s < 0.9) }'; then
    saturated_at=$peers
    break
  fi
  peers=$((peers * 2))
done
if [[ -n $saturated_at ]]; then
  ramp_verdict="the batched echo answers less than 90 % of its load from $saturated_at peers ($((saturated_at * PING_RATE)) offered a second, $run_pps answered)"
else
  ramp_verdict="the batched echo did NOT saturate up to $RAMP_MAX peers: the ceilings below are bounded by the generators, not the targets"
fi
if [[ -n $core_full_at ]]; then
  ramp_verdict+="; its core was full (95 % or more) from $core_full_at peers"
fi
echo "  $ramp_verdict"

# ---- ping against active peers: each round runs every load and every
# target once, so that every pair of figures comes from the same rounds
kinds=(echo batched enet krvserv threads auto)
declare -A pps p99 cpu sat note
echo "== ping: active peers ${PEER_COUNTS// /, } at $PING_RATE/s, $ROUNDS rounds"
all_counts=$(tr ' ' '\n' <<<"$PEER_COUNTS $ENET_COUNTS" | sort -n | uniq | tr '\n' ' ')
for round in $(seq "$ROUNDS"); do
  for peers in $all_counts; do
    line="  round $round, $peers peers:"
    for kind in "${kinds[@]}"; do
      if [[ $kind == enet ]]; then
        [[ " $ENET_COUNTS " == *" $peers "* ]] || continue
      else
        [[ " $PEER_COUNTS " == *" $peers "* ]] || continue
      fi
      ping_once "$kind" "$peers" "$round"
      pps[$kind,$peers]+="$run_pps "
      p99[$kind,$peers]+="$run_p99 "
      cpu[$kind,$peers]+="${run_cpu:-n/a} "
      sat[$kind,$peers]+="$run_sat "
      [[ -n $run_note ]] && note[$kind,$peers]=$run_note
      line+=" $kind $run_pps/s at ${run_cpu}%${run_note:+ ($run_note)};"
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
declare -A match_time match_rtt match_failed match_cpu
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
    match_cpu[$kind,$clients]=$(report_field "$log" "server cpu" 1)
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
# Pongs per CPU-second of each round of a kind at a count: the round's
# pongs a second over its share of a core.
per_cpu() {
  local a=(${pps[$1,$2]:-}) c=(${cpu[$1,$2]:-}) i out=""
  for i in "${!a[@]}"; do
    out+="$(awk -v p="${a[$i]}" -v c="${c[$i]:-}" 'BEGIN { if (p != "n/a" && c + 0 > 0) printf "%.0f", p * 100 / c; else print "n/a" }') "
  done
  echo "$out"
}
# The lowest and the highest of a list, or "n/a n/a".
bounds() { tr ' ' '\n' | awk 'NF && $1 != "n/a"' | sort -g | awk '{ v[NR] = $1 } END {
  if (NR == 0) print "n/a n/a"; else print v[1], v[NR] }'; }
# One line per count: peers, then median, lowest and highest of the pongs,
# of the p99 and of the CPU.
for kind in "${kinds[@]}"; do
  : >"$work/plot.$kind.dat"
  for peers in $all_counts; do
    [[ -n "${pps[$kind,$peers]:-}" ]] || continue
    m=$(median <<<"${pps[$kind,$peers]}")
    [[ $m == n/a ]] && continue
    echo "$peers $m $(bounds <<<"${pps[$kind,$peers]}") $(median <<<"${p99[$kind,$peers]}")" \
      "$(bounds <<<"${p99[$kind,$peers]}") $(median <<<"${cpu[$kind,$peers]}")" \
      "$(bounds <<<"${cpu[$kind,$peers]}")" >>"$work/plot.$kind.dat"
  done
done
# plot_lines COLUMNS: a curve per kind with its range as error bars.
plot_lines() {
  local columns=$1 sep="" kind
  for kind in "${kinds[@]}"; do
    [[ -s "$work/plot.$kind.dat" ]] || continue
    # ENet's CPU is read like the others'; a kind with no figure is left out.
    awk -v c="${columns%%:*}" '$c != "n/a" { found = 1 } END { exit !found }' \
      "$work/plot.$kind.dat" || continue
    printf '%s"%s" using 1:%s with yerrorlines lw 2 title "%s"' "$sep" "$work/plot.$kind.dat" \
      "$columns" "${label[$kind]}"
    sep=", "
  done
}
gnuplot <<EOF
set terminal svg size 800,900 dynamic font "sans,12" background "white"
set output "bench/ping_vs_peers.svg"
set datafile missing "n/a"
set multiplot layout 2,1 title "Each peer pinging at $PING_RATE/s; medians of $ROUNDS rounds, bars from the lowest to the highest round"
set xlabel "active peers"
set grid
set key left top
set ylabel "pongs per second"
set yrange [0:*]
set format y "%.0f"
plot $(plot_lines 2:3:4)
set ylabel "target CPU, % of a core"
plot $(plot_lines 8:9:10)
unset multiplot
set terminal svg size 800,460 dynamic font "sans,12" background "white"
set output "bench/p99_vs_peers.svg"
set title "Round trip p99 against active peers (each pinging at $PING_RATE/s); bars: lowest to highest round"
set ylabel "round trip p99, ms (median of $ROUNDS rounds)"
set logscale y
set yrange [*:*]
set format y "%g"
plot $(plot_lines 5:6:7)
EOF
rm -f bench/ping_vs_idle.svg

# ---- bench/README.md
commit=$(git rev-parse --short HEAD)
git diff --quiet HEAD -- src tools bench/enet_anchor || commit="$commit (with uncommitted changes)"
cpu_model=$(lscpu | awk -F: '/Model name/ { gsub(/^ +/, "", $2); print $2; exit }')
mem_total=$(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)
med() { median <<<"${pps[$1,$2]:-}"; }
round_ratios() {
  local a=($1) b=($2) i out=""
  for i in "${!a[@]}"; do out+="$(ratio "${a[$i]}" "${b[$i]:-}") "; done
  range <<<"$out"
}
# Rounds of a kind at a count in which it was saturated: "2 of 3".
saturated_rounds() {
  local s=(${sat[$1,$2]:-}) n=0 v
  for v in "${s[@]}"; do ((v == 1)) && n=$((n + 1)); done
  echo "$n of ${#s[@]}"
}
all_saturated() { local r; r=$(saturated_rounds "$1" "$2"); [[ ${r%% of *} == "${r##* of }" && ${r##* of } != 0 ]]; }
# A side of a pair: its pongs, CPU and pongs per CPU-second (medians).
side() {
  echo "$(med "$1" "$2") pongs/s at $(median <<<"${cpu[$1,$2]:-}") % CPU, $(median <<<"$(per_cpu "$1" "$2")") per CPU-s; saturated $(saturated_rounds "$1" "$2")"
}
# pair_row MEASURE KIND_A PEERS_A KIND_B PEERS_B TARGET [cpu]: a ratio of
# A over B, pongs (or, with "cpu", pongs per CPU-second), as the median of
# the rounds with their range, and its verdict against TARGET. A ceiling
# is claimed, so B must have been saturated in every round: else the ratio
# is refused (B's figure is not its ceiling and the ratio would overstate
# A). Where only A was not saturated, A answered what it was offered and
# the ratio is a lower bound.
pair_row() {
  local measure=$1 ka=$2 pa=$3 kb=$4 pb=$5 target=$6 what=${7:-pongs} la lb r range verdict
  if [[ $what == cpu ]]; then la=$(per_cpu "$ka" "$pa") lb=$(per_cpu "$kb" "$pb")
  else la=${pps[$ka,$pa]:-} lb=${pps[$kb,$pb]:-}; fi
  r=$(ratio "$(median <<<"$la")" "$(median <<<"$lb")")
  range=$(round_ratios "$la" "$lb")
  if [[ -z ${pps[$ka,$pa]:-} || -z ${pps[$kb,$pb]:-} ]]; then
    verdict="not measured: PEER_COUNTS lacks $pa or $pb"
  elif ! all_saturated "$kb" "$pb"; then
    verdict="refused: ${label[$kb]} at $pb peers saturated in $(saturated_rounds "$kb" "$pb") rounds"
    r="($r)"
  elif ! all_saturated "$ka" "$pa"; then
    verdict="$(check "$r" "$target" ">="), a lower bound: ${label[$ka]} at $pa peers saturated in $(saturated_rounds "$ka" "$pa") rounds"
    r="≥ $r"
  else
    verdict=$(check "$r" "$target" ">=")
  fi
  echo "| $measure | $(side "$ka" "$pa") | $(side "$kb" "$pb") | **$r** ($range) | ≥ $target | $verdict |"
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

- machine: $cpu_model, $cores cores, $mem_total, Linux $(uname -r)${MACHINE_NOTE:+; $MACHINE_NOTE}
- date: $(date -u '+%Y-%m-%d %H:%M UTC')
- code: commit $commit
- ping: each peer pings $PING_RATE times a second (with its acknowledgements
  below the server's limit of 40 datagrams a second per peer), $PING_SECONDS s
  measured after a $WARMUP_SECONDS s warm-up, $ROUNDS rounds; each round runs
  every load and every target once, each against a fresh process
- cores: the single-threaded targets on core $first_core; krvserv with
  socket threads (\`on\`, and \`auto\` once it has handed over) on
  $SERVER_CORES ($server_cpus CPUs: the lobby, a receiver and $senders sender
  thread(s)); each generator on $GENERATOR_CORES cores of its own with
  $GENERATOR_CORES threads, at most $PEERS_PER_GENERATOR peers per generator,
  up to $most_generators generators (cores $((last_core + 1))-$last_needed of 0-$((cores - 1)))
- ramp: $ramp_verdict

## Goals

Each ratio pairs two figures of the same rounds; the range is that of the
ratios round by round. Each side gives its median pongs, CPU (share of a
core, all threads), pongs per CPU-second and the rounds in which it was
saturated (it answered less than 95 % of what it was offered, with the
generators sending all of it and, single-threaded, its core in use). A
ratio of ceilings is refused when the side it divides by was not
saturated in every round, and is a lower bound when only the other was not.

| measure | A | B | A / B (range) | target | |
|---|---|---|---|---|---|
EOF
  pair_row "ping, 20,000 peers: krvserv alone / batched echo" krvserv 20000 batched 20000 0.95
  pair_row "ceiling, krvserv alone: 30,000 / 12,000 active peers" krvserv 30000 krvserv 12000 0.98
  pair_row "ping, 20,000 peers: krvserv with socket threads ($senders senders, cores $SERVER_CORES) / batched echo (core $first_core)" threads 20000 batched 20000 2.0
  pair_row "ping, 20,000 peers, pongs per CPU-second: krvserv with socket threads / batched echo" threads 20000 batched 20000 0.9 cpu
  pair_row "ping, 20,000 peers: krvserv as installed (auto, cores $SERVER_CORES) / batched echo (core $first_core)" auto 20000 batched 20000 2.0
  cat <<EOF

| measure | figure | target | |
|---|---|---|---|
EOF
  for kind in "${match_kinds[@]}"; do
    for clients in $MATCH_COUNTS; do
      q=$(awk -F' / ' '{ print $2 }' <<<"${match_rtt[$kind,$clients]}")
      if [[ $clients == 2000 && $kind == auto ]]; then
        target="all reach BeginMatch, p99 < 5 ms"
        verdict=$([[ ${match_failed[$kind,$clients]} == 0 ]] && check "$q" 5 "<" || echo "not met")
      else target="" verdict=""; fi
      echo "| match, $clients clients at once, ${label[$kind]} (cores $(target_cores "$kind")): first Connect to last BeginMatch | ${match_time[$kind,$clients]:-n/a} s, ${match_failed[$kind,$clients]} failed, RPC p50 / p99 / max ${match_rtt[$kind,$clients]} ms, server ${match_cpu[$kind,$clients]:-n/a} of a core | $target | $verdict |"
    done
  done
  echo "| one box: $INSTANCES instances of krvserv alone, one core each, $INSTANCE_PEERS peers each | $instance_total pongs/s in all ($(tr ' ' '\n' <<<"$instance_cells" | awk 'NF' | paste -sd/ | sed 's|/| / |g')) | | |"
  echo "| server CPU with $MEMORY_PEERS idle peers | ${idle_cpu:-n/a} % of a core | < 1 % | $(check "${idle_cpu:-n/a}" 1 "<") |"
  echo "| resident memory per idle established peer | $bytes_per_peer bytes | < 2048 | $(check "$bytes_per_peer" 2048 "<") |"
  cat <<EOF

![pongs a second and CPU against active peers](ping_vs_peers.svg)

![round trip p99 against active peers](p99_vs_peers.svg)

## Paired ratios at every load

Of the same rounds, the median ratio and its range: pongs of krvserv
alone and of krvserv with threads over the batched echo's, their pongs
per CPU-second over the echo's, and the CPU of krvserv as installed over
that of krvserv alone (what \`auto\` costs where the lobby thread keeps the
socket work).

| active peers | alone / echo | threads / echo | per CPU-s: alone / echo | per CPU-s: threads / echo | CPU: auto / alone |
|---|---|---|---|---|---|
EOF
  for peers in $PEER_COUNTS; do
    cells=""
    for pair in "krvserv batched" "threads batched"; do
      read -r ka kb <<<"$pair"
      cells+=" $(ratio "$(med "$ka" "$peers")" "$(med "$kb" "$peers")") ($(round_ratios "${pps[$ka,$peers]:-}" "${pps[$kb,$peers]:-}")) |"
    done
    for pair in "krvserv batched" "threads batched"; do
      read -r ka kb <<<"$pair"
      la=$(per_cpu "$ka" "$peers") lb=$(per_cpu "$kb" "$peers")
      cells+=" $(ratio "$(median <<<"$la")" "$(median <<<"$lb")") ($(round_ratios "$la" "$lb")) |"
    done
    cells+=" $(ratio "$(median <<<"${cpu[auto,$peers]:-}")" "$(median <<<"${cpu[krvserv,$peers]:-}")") ($(round_ratios "${cpu[auto,$peers]:-}" "${cpu[krvserv,$peers]:-}")) |"
    echo "| $peers |$cells"
  done
  cat <<EOF

## Ping against active peers

Pongs a second, the median and the range over the rounds; then the round
trip p99 (median), the target's CPU (median share of a core, all its
threads, from /proc), its pongs per CPU-second (median of the rounds) and
the rounds in which it was saturated. "n/a" and a note where the run could
not measure the target: a generator that could not send its share, the
descriptor limit, or ENet's limit of 4095 peers on one host.

| active peers | offered/s | target | pongs/s | range | p99 ms | CPU % | CPU range | per CPU-s | saturated | note |
|---|---|---|---|---|---|---|---|---|---|---|
EOF
  for peers in $all_counts; do
    for kind in "${kinds[@]}"; do
      [[ -n "${pps[$kind,$peers]:-}" ]] || continue
      echo "| $peers | $((peers * PING_RATE)) | ${label[$kind]} | $(med "$kind" "$peers") | $(range <<<"${pps[$kind,$peers]}") | $(median <<<"${p99[$kind,$peers]}") | $(median <<<"${cpu[$kind,$peers]}") | $(range <<<"${cpu[$kind,$peers]}") | $(median <<<"$(per_cpu "$kind" "$peers")") | $(saturated_rounds "$kind" "$peers") | ${note[$kind,$peers]:-} |"
    done
  done
  cat <<EOF

## The ramp

| pinging peers | offered/s | answered/s | answered / offered | CPU % | note |
|---|---|---|---|---|---|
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
  above it: a run counts as saturated when its target answered less than
  95 % of what it was offered, every generator sent its share, and a
  single-threaded target used at least 90 % of its core. The ramp says from
  which load the batched echo answers less than 90 % of what it is offered
  and from which its core is full.
- **CPU**: the target's user and system time (from /proc, all its
  threads) over the measured window, as a share of one core; pongs per
  CPU-second are the pongs a second over that share.
- **ratios**: of the medians over the rounds; the ranges pair the rounds in
  order. Every round runs every load and every target, so that the two
  sides of a ratio see the same machine at nearly the same time.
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
