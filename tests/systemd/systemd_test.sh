#!/usr/bin/env bash
# The Debian package under a real systemd: a minimal Debian root (made once
# with debootstrap and kept under the build directory), booted with systemd
# as PID 1 in systemd-nspawn on a private network, so every address used
# below is the container's own loopback. The package from this build is
# installed there and its service driven the way an operator does:
#
#   install       apt install; not started on first install; options set
#                 with systemctl edit; a misspelt option fails the start at
#                 once, with no restart loop
#   status        systemctl status shows the server's status line
#   serve         /healthz, a registration, an account command as the
#                 README gives it, the probe and a match start
#   control       krvctl as root against the dynamic user's control socket:
#                 players, a ban kept in the state directory, the account
#                 commands --list-users and --deluser as the README has them
#   sandbox       a dynamic user, no capabilities, nothing writable but the
#                 state directory
#   restart/kill  systemctl restart and a SIGKILL (restarted by the unit)
#                 keep the accounts
#   watchdog      a server stopped with SIGSTOP is killed and restarted by
#                 the watchdog
#   reload        systemctl reload reopens the capture and the pcap, same
#                 process; the server reports reloading, then ready
#   instances     two template instances side by side, each its own accounts
#                 and control socket (krvctl -i NAME)
#   low ports     the README's drop-in binds ports below 1024
#   upgrade       a rebuilt package with a higher version restarts what runs
#   remove        apt remove stops everything, apt purge too, and both
#                 leave the accounts; purge forgets every enablement
#
# Usage: systemd_test.sh BUILD_DIR KRVPROBE KRVLOAD
# Exits 0 when every step passed, 77 (a skip) where no container can be
# booted here, 1 on the first failure. Each step prints its time. The
# container is stopped, by the pid of its systemd-nspawn, on every way out.
set -uo pipefail

build_dir=$(realpath "$1")
probe=$(realpath "$2")
load=$(realpath "$3")

skip() {
  echo "SKIP: $*"
  exit 77
}
[[ $(id -u) -eq 0 ]] || skip "booting a container needs root"
command -v systemd-nspawn >/dev/null || skip "systemd-nspawn is not installed (package systemd-container)"
command -v debootstrap >/dev/null || skip "debootstrap is not installed"
command -v curl >/dev/null || { echo "FAIL: curl is not installed (scripts/deps.sh installs it)"; exit 1; }

# The container runs the program built here, so its root is the host's
# release, from the mirror apt on this host is set up with.
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[[ -n $suite ]] || skip "the host's release has no code name in /etc/os-release"
mirror=$(grep -rhoE --include='*.list' --include='*.sources' '^(URIs:[[:space:]]*|deb[[:space:]]+(\[[^]]*\][[:space:]]+)?)https?://[^[:space:]]+/debian/?([[:space:]]|$)' \
  /etc/apt/sources.list.d/ /etc/apt/sources.list 2>/dev/null | grep -oE 'https?://[^[:space:]]+' | head -1)
mirror=${mirror:-http://deb.debian.org/debian}

# The root gets what the package and this test need, nothing more: D-Bus
# for systemd-run, which the README has the account commands run with.
root_packages=systemd,systemd-sysv,dbus,procps
cache="$build_dir/systemd-root"
cache_stamp="$suite $mirror $root_packages"

work=$(mktemp -d /tmp/krvserv-systemd.XXXXXX)
machine="krvtest-$$"
nspawn_pid=""
leader=""

cleanup() {
  if [[ -n $nspawn_pid ]] && kill -0 "$nspawn_pid" 2>/dev/null; then
    # systemd-nspawn shuts the container down on SIGTERM; it is killed when
    # that takes too long.
    kill -TERM "$nspawn_pid" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$nspawn_pid" 2>/dev/null; then
      # The container's init outlives a killed systemd-nspawn; killing it
      # ends every process of the container.
      [[ -n $leader ]] && kill -KILL "$leader" 2>/dev/null
      kill -KILL "$nspawn_pid" 2>/dev/null
    fi
    wait "$nspawn_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() {
  echo "FAIL: $*"
  if [[ -n $leader ]]; then
    echo "--- the service's journal"
    in_container journalctl --no-pager -o short-monotonic -u 'krvserv*' 2>&1 | tail -40
  fi
  exit 1
}

step_name=""
step_start=0
step() {
  end_step
  step_name=$1
  step_start=$EPOCHREALTIME
}
end_step() {
  if [[ -n $step_name ]]; then
    awk -v name="$step_name" -v t0="$step_start" -v t1="$EPOCHREALTIME" \
      'BEGIN { printf "step %-10s %6.1f s\n", name, t1 - t0 }'
  fi
  step_name=""
}

# Runs a command in the container, as root, with a clean environment.
in_container() {
  nsenter --target "$leader" --all --root --wd \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
# Runs a program of the host (curl, the probe) on the container's network.
on_container_net() {
  nsenter --target "$leader" --net "$@"
}
# Repeats a command until it succeeds, for at most $1 seconds.
wait_until() {
  local limit=$1
  shift
  local deadline=$(($(date +%s) + limit))
  until "$@" >/dev/null 2>&1; do
    (($(date +%s) < deadline)) || return 1
    sleep 0.2
  done
}

healthz() {  # port -> the /healthz document
  on_container_net curl -sS --max-time 3 "http://127.0.0.1:$1/healthz"
}
accounts_at() {  # port -> the account count /healthz shows
  healthz "$1" | sed -n 's/.*"accounts":\([0-9]*\).*/\1/p'
}
register() {  # port nickname -> the HTTP status of the registration
  local verifier
  verifier=$(printf '%s' "token-of-$2" | sha256sum | cut -c1-64)
  on_container_net curl -sS --max-time 3 -o /dev/null -w '%{http_code}' \
    -H 'Content-Type: application/json' \
    --data "{\"apelido\":\"$2\",\"verifier\":\"$verifier\"}" "http://127.0.0.1:$1/api/accounts"
}
main_pid() {  # unit -> its main pid (0 when not running)
  in_container systemctl show -P MainPID "$1"
}
is_active() { [[ $(in_container systemctl is-active "$1") == active ]]; }
serving() {  # unit port: running and answering /healthz
  is_active "$1" && healthz "$2" | grep -q '"ok":true'
}
journal_has() {  # unit text: the unit's journal holds the text
  # grep reads it all (no -q): an early exit would end journalctl by
  # SIGPIPE, which pipefail counts as a failure.
  in_container journalctl -u "$1" -o cat --no-pager | grep -F "$2" >/dev/null
}
drop_in() {  # unit options: the options set as the README has it, with
  # systemctl edit, the "editor" putting the drop-in's text in place
  printf '[Service]\nEnvironment="KRVSERV_OPTIONS=%s"\n' "$2" |
    in_container tee /root/drop-in.conf >/dev/null
  # systemctl edit wants a terminal; script(1) gives it one.
  in_container script -qec "SYSTEMD_EDITOR='cp /root/drop-in.conf' systemctl edit $1" /dev/null \
    >/dev/null </dev/null || fail "systemctl edit $1"
  in_container grep -q "KRVSERV_OPTIONS=$2" "/etc/systemd/system/$1.service.d/override.conf" ||
    fail "no drop-in for $1"
}

# ---------------------------------------------------------------------------
step packages
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\([^"]*\)").*/\1/p' "$build_dir/CPackConfig.cmake")
[[ -n $version ]] || fail "no package version in $build_dir/CPackConfig.cmake"
cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/v1" >"$work/cpack1.log" 2>&1 ||
  fail "cpack: $(tail -5 "$work/cpack1.log")"
# The same build packaged again with a higher version: the upgrade.
cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/v2" \
  -D CPACK_PACKAGE_VERSION="$version+1" >"$work/cpack2.log" 2>&1 ||
  fail "cpack: $(tail -5 "$work/cpack2.log")"
deb1=$(ls "$work"/v1/*.deb)
deb2=$(ls "$work"/v2/*.deb)
[[ -f $deb1 && -f $deb2 ]] || fail "no package made"

step root
if [[ ! -f $cache/.krvserv-root || $(cat "$cache/.krvserv-root") != "$cache_stamp" ]]; then
  # Made beside the cache and moved in place whole, so that an interrupted
  # run never leaves half a root to be taken for a made one.
  rm -rf "$cache" "$cache.tmp"
  timeout 300 debootstrap --variant=minbase --include="$root_packages" "$suite" "$cache.tmp" \
    "$mirror" >"$work/debootstrap.log" 2>&1 || fail "debootstrap: $(tail -5 "$work/debootstrap.log")"
  # No login prompt on the console the test does not read.
  ln -sf /dev/null "$cache.tmp/etc/systemd/system/console-getty.service"
  echo "$cache_stamp" >"$cache.tmp/.krvserv-root"
  mv "$cache.tmp" "$cache"
  echo "root: made with debootstrap ($suite from $mirror)"
else
  echo "root: cached"
fi

step boot
# --volatile=overlay: the cached root stays as it is; what the container
# writes goes to a memory overlay that ends with it.
systemd-nspawn --quiet --boot --register=no --keep-unit --private-network --volatile=overlay \
  --machine "$machine" -D "$cache" >"$work/nspawn.log" 2>&1 </dev/null &
nspawn_pid=$!
find_leader() {
  # The container's systemd: a child of systemd-nspawn, or of the helper
  # it forks into the new namespaces.
  local pid
  for pid in $(pgrep -P "$nspawn_pid") $(pgrep -P "$(pgrep -P "$nspawn_pid" | head -1)" 2>/dev/null); do
    [[ $(cat "/proc/$pid/comm" 2>/dev/null) == systemd ]] && { echo "$pid"; return 0; }
  done
  return 1
}
wait_until 30 find_leader || fail "no systemd in the container: $(tail -5 "$work/nspawn.log")"
leader=$(find_leader)
booted() {
  local state
  state=$(in_container systemctl is-system-running 2>/dev/null)
  [[ $state == running || $state == degraded ]]
}
wait_until 60 booted || fail "the container did not boot: $(in_container systemctl is-system-running)"

# ---------------------------------------------------------------------------
step install
cp "$deb1" "$deb2" "/proc/$leader/root/root/"
# apt as the README has it; the container has no network, and needs none.
apt_in_container() {
  in_container sh -c "cd /root && DEBIAN_FRONTEND=noninteractive apt-get -y -q $*"
}
apt_in_container install "./$(basename "$deb1")" >"$work/apt1.log" 2>&1 ||
  fail "apt install: $(cat "$work/apt1.log")"
[[ $(in_container systemctl is-active krvserv) == inactive ]] || fail "the first install started the service"
[[ $(in_container systemctl is-enabled krvserv) == disabled ]] || fail "the first install enabled the service"
drop_in krvserv "--match-size 1 --bots 0 --selection-timeout 1 --launch-delay 0 --capture lobby.hex --pcap lobby.pcap"
in_container systemctl start krvserv || fail "systemctl start krvserv"
wait_until 20 serving krvserv 8080 || fail "krvserv does not answer /healthz"

step typo
# A misspelt option: the start itself fails, at once, and the unit stays
# failed instead of restarting for ever.
drop_in krvserv@typo "--bot-fill 1"
started_at=$EPOCHREALTIME
in_container systemctl start krvserv@typo 2>/dev/null && fail "a start with an unknown option succeeded"
awk -v t0="$started_at" -v t1="$EPOCHREALTIME" 'BEGIN { exit !(t1 - t0 < 5) }' ||
  fail "the failed start took more than 5 s"
sleep 4  # more than RestartSec
[[ $(in_container systemctl is-active krvserv@typo) == failed ]] ||
  fail "krvserv@typo is $(in_container systemctl is-active krvserv@typo), not failed"
[[ $(in_container systemctl show -P NRestarts krvserv@typo) == 0 ]] ||
  fail "krvserv@typo was restarted $(in_container systemctl show -P NRestarts krvserv@typo) times"
journal_has krvserv@typo 'unknown arg: --bot-fill' || fail "no refusal in the journal"
in_container systemctl reset-failed krvserv@typo

step status
status_line() { in_container systemctl status --no-pager krvserv | grep -q 'Status: "0 jogadores online, 0 salas'; }
wait_until 10 status_line || fail "no status line: $(in_container systemctl status --no-pager krvserv)"

step serve
[[ $(register 8080 jogador1) == 201 ]] || fail "registration refused"
# The account command as the README gives it, run as the service's user.
token_out=$(in_container systemd-run --quiet --pipe --wait -p DynamicUser=yes -p User=krvserv \
  -p StateDirectory=krvserv -p StateDirectoryMode=0700 /usr/bin/krvserv --adduser jogador2 \
  --accounts-file /var/lib/krvserv/accounts.json 2>&1) || fail "account command: $token_out"
grep -qE '^token: [0-9a-f]{32}$' <<<"$token_out" || fail "account command printed: $token_out"
modes=$(in_container stat -c %a /var/lib/private/krvserv /var/lib/private/krvserv/accounts.json)
[[ $(echo $modes) == "700 600" ]] || fail "state directory and accounts file modes: $modes"
[[ $(accounts_at 8080) == 2 ]] || fail "the server does not count the new account: $(healthz 8080)"
probe_out=$(on_container_net "$probe" --port 6112) || fail "probe: $probe_out"
echo "$probe_out"
match_out=$(on_container_net "$load" match --clients 1 --port 6112 --timeout 20) ||
  fail "match start: $match_out"
grep -q "in the match      1 of 1" <<<"$match_out" || fail "match start: $match_out"
wait_until 5 journal_has krvserv 'Partida iniciada: roomId=1 clients=1 bots=0' ||
  fail "no match start in the journal"

step control
sock_mode=$(in_container stat -c '%a %F' /run/krvserv/control)
[[ $sock_mode == "600 socket" ]] || fail "control socket: $sock_mode"
players_out=$(in_container krvctl players 2>&1) || fail "krvctl players: $players_out"
grep -q 'jogador(es)$' <<<"$players_out" || fail "krvctl players printed: $players_out"
in_container krvctl --json status | grep -q '"matches_begun":1' || fail "krvctl status: $(in_container krvctl status 2>&1)"
ban_out=$(in_container krvctl ban 192.0.2.0/24 1h teste 2>&1) || fail "krvctl ban: $ban_out"
in_container grep -q '^192.0.2.0/24 ' /var/lib/krvserv/bans.txt || fail "no ban in the state directory"
[[ $(in_container stat -c %a /var/lib/private/krvserv/bans.txt) == 600 ]] || fail "ban file mode"
in_container krvctl bans | grep -q '^192.0.2.0/24 ' || fail "krvctl bans: $(in_container krvctl bans 2>&1)"
in_container krvctl unban 192.0.2.0/24 >/dev/null || fail "krvctl unban"
wait_until 5 journal_has krvserv 'controle: ban de 192.0.2.0/24 removido pelo uid 0' ||
  fail "no control line in the journal"
# The account commands the README gives beside --adduser.
as_service_user() {
  in_container systemd-run --quiet --pipe --wait -p DynamicUser=yes -p User=krvserv \
    -p StateDirectory=krvserv -p StateDirectoryMode=0700 /usr/bin/krvserv "$@" \
    --accounts-file /var/lib/krvserv/accounts.json 2>&1
}
users_out=$(as_service_user --list-users) || fail "--list-users: $users_out"
[[ $(grep -cE '^jogador[12] [0-9T:-]+Z$' <<<"$users_out") == 2 ]] || fail "--list-users printed: $users_out"
del_out=$(as_service_user --deluser jogador2) || fail "--deluser: $del_out"
one_account() { [[ $(accounts_at 8080) == 1 ]]; }
wait_until 5 one_account || fail "/healthz after --deluser: $(healthz 8080)"
[[ $(register 8080 jogador2) == 201 ]] || fail "a deleted nickname could not be registered again"

step sandbox
pid=$(main_pid krvserv)
status=$(in_container cat "/proc/$pid/status")
uid=$(awk '/^Uid:/ {print $2}' <<<"$status")
gid=$(awk '/^Gid:/ {print $2}' <<<"$status")
# systemd takes dynamic users from 61184 to 65519.
((uid >= 61184 && uid <= 65519)) || fail "the service runs as uid $uid, not a dynamic user"
for cap in CapInh CapPrm CapEff CapBnd CapAmb; do
  grep -q "^$cap:[[:space:]]*0000000000000000$" <<<"$status" || fail "$cap: $(grep "^$cap:" <<<"$status")"
done
# In the service's own namespaces and as its user (the pid is the
# container's, so the container's nsenter goes in): every path but the
# state directory refuses a new file, and /tmp and /var/tmp are its own.
as_service() {
  in_container nsenter --target "$pid" --all --root --wd --setuid "$uid" --setgid "$gid" "$@"
}
as_service sh -c 'echo x > /var/lib/krvserv/probe && rm /var/lib/krvserv/probe' ||
  fail "the state directory is not writable for the service"
for dir in / /etc /usr /var /var/lib /var/cache /var/log /root /home /run /dev /dev/shm \
  /usr/share/krvserv; do
  if as_service sh -c "echo x > $dir/krvserv-probe" 2>/dev/null; then
    fail "the service can write to $dir"
  fi
done
for dir in /tmp /var/tmp; do
  as_service sh -c "echo x > $dir/krvserv-probe" || fail "no private $dir"
  in_container test ! -e "$dir/krvserv-probe" || fail "$dir of the service is the system's"
done

step restart
in_container systemctl restart krvserv
wait_until 20 serving krvserv 8080 || fail "no /healthz after restart"
[[ $(accounts_at 8080) == 2 ]] || fail "after restart: $(healthz 8080)"
before=$(main_pid krvserv)
in_container kill -KILL "$before"
restarted() { is_active krvserv && [[ $(main_pid krvserv) != "$before" ]] && serving krvserv 8080; }
wait_until 20 restarted || fail "not restarted after SIGKILL: $(in_container systemctl status krvserv)"
[[ $(accounts_at 8080) == 2 ]] || fail "after SIGKILL: $(healthz 8080)"

step watchdog
# A hung server: no ping within WatchdogSec (10 s), and the unit kills it
# and starts it again.
before=$(main_pid krvserv)
in_container kill -STOP "$before"
wait_until 30 restarted || fail "not restarted by the watchdog: $(in_container systemctl status --no-pager krvserv)"
journal_has krvserv 'Watchdog timeout' || fail "no watchdog timeout in the journal"
[[ $(accounts_at 8080) == 2 ]] || fail "after the watchdog: $(healthz 8080)"

step reload
# systemd's debug log shows the server's notifications.
in_container systemd-analyze log-level debug
in_container mv /var/lib/krvserv/lobby.hex /var/lib/krvserv/lobby.hex.1
in_container mv /var/lib/krvserv/lobby.pcap /var/lib/krvserv/lobby.pcap.1
before=$(main_pid krvserv)
reload_cursor=$(in_container journalctl -n 0 --show-cursor --no-pager | sed -n 's/^-- cursor: //p')
in_container systemctl reload krvserv || fail "systemctl reload"
wait_until 5 in_container test -f /var/lib/krvserv/lobby.hex || fail "reload did not reopen the capture"
wait_until 5 in_container test -f /var/lib/krvserv/lobby.pcap || fail "reload did not reopen the pcap"
on_container_net "$probe" --port 6112 >/dev/null || fail "probe after reload"
[[ $(main_pid krvserv) == "$before" ]] || fail "reload restarted the process"
in_container systemctl reload krvserv  # flushes what the probe sent
wait_until 5 in_container grep -q '### pkt' /var/lib/krvserv/lobby.hex || fail "nothing captured after reload"
in_container grep -q '### pkt' /var/lib/krvserv/lobby.hex.1 || fail "the rotated capture is empty"
# The journal takes the lines a moment after the server writes them.
wait_until 5 journal_has krvserv 'captura reaberta: lobby.hex' || fail "no reopen line in the journal"
wait_until 5 journal_has krvserv 'pcap reaberto: lobby.pcap' ||
  fail "no pcap reopen line in the journal"
notified() {  # the text of a notification, in the journal after the reload's cursor
  in_container journalctl --no-pager -o cat -u krvserv --after-cursor "$reload_cursor" |
    grep -F "Got notification message from PID $before ($1" >/dev/null
}
wait_until 5 notified "RELOADING=1, MONOTONIC_USEC=" || fail "no RELOADING=1 notification"
wait_until 5 notified "READY=1)" || fail "no READY=1 after the reload"
in_container systemd-analyze log-level info
[[ $(in_container systemctl is-active krvserv) == active ]] || fail "not active after the reload"

step instances
drop_in krvserv@eu "--port 6201 --http-port 8201 --zone-host 192.0.2.1"
# One of them on IPv6 and IPv4 at once: the unit lets it have the socket.
drop_in krvserv@us "--port 6202 --http-bind :: --http-port 8202 --zone-host 198.51.100.1"
in_container systemctl start krvserv@eu krvserv@us || fail "start of the instances"
wait_until 20 serving krvserv@eu 8201 || fail "krvserv@eu does not answer"
wait_until 20 serving krvserv@us 8202 || fail "krvserv@us does not answer"
[[ $(register 8201 europeu) == 201 ]] || fail "registration on krvserv@eu"
[[ $(accounts_at 8201) == 1 && $(accounts_at 8202) == 0 && $(accounts_at 8080) == 2 ]] ||
  fail "accounts not apart: eu $(accounts_at 8201), us $(accounts_at 8202), main $(accounts_at 8080)"
in_container test -f /var/lib/private/krvserv-eu/accounts.json || fail "no accounts file of krvserv@eu"
on_container_net curl -sS --max-time 3 'http://[::1]:8202/healthz' | grep -q '"ok":true' ||
  fail "krvserv@us does not answer on IPv6"
on_container_net "$probe" --port 6201 >/dev/null || fail "probe of krvserv@eu"
on_container_net "$probe" --port 6202 >/dev/null || fail "probe of krvserv@us"
eu_out=$(in_container krvctl -i eu players 2>&1) || fail "krvctl -i eu players: $eu_out"
in_container krvctl -i eu ban uid:9 >/dev/null || fail "krvctl -i eu ban"
in_container test -f /var/lib/private/krvserv-eu/bans.txt || fail "no ban file of krvserv@eu"
in_container test ! -f /var/lib/private/krvserv-us/bans.txt || fail "the ban reached krvserv@us"
in_container krvctl -i us bans | grep -q '^0 ban(s)$' || fail "krvctl -i us bans"

step low-ports
drop_in krvserv@low "--port 600 --http-port 80"
in_container systemctl start krvserv@low 2>/dev/null
wait_until 10 journal_has krvserv@low 'bind: Permission denied' ||
  fail "ports below 1024 bound without the drop-in"
in_container systemctl stop krvserv@low
in_container cp /usr/share/doc/krvserv/examples/low-ports.conf /etc/systemd/system/krvserv@low.service.d/
in_container systemctl daemon-reload
in_container systemctl start krvserv@low || fail "krvserv@low with the drop-in"
wait_until 20 serving krvserv@low 80 || fail "krvserv@low does not answer on port 80"
on_container_net "$probe" --port 600 >/dev/null || fail "probe of krvserv@low on port 600"
grep -q '^CapEff:[[:space:]]*0000000000000400$' <<<"$(in_container cat "/proc/$(main_pid krvserv@low)/status")" ||
  fail "krvserv@low holds more than CAP_NET_BIND_SERVICE"
in_container systemctl stop krvserv@low

step upgrade
declare -A pid_before
for unit in krvserv krvserv@eu krvserv@us; do pid_before[$unit]=$(main_pid $unit); done
apt_in_container install "./$(basename "$deb2")" >"$work/apt2.log" 2>&1 ||
  fail "upgrade: $(cat "$work/apt2.log")"
[[ $(in_container dpkg-query -W -f '${Version}' krvserv) == "$version+1" ]] || fail "not upgraded"
for unit in krvserv krvserv@eu krvserv@us; do
  is_active $unit || fail "$unit not running after the upgrade"
  [[ $(main_pid $unit) != "${pid_before[$unit]}" ]] || fail "$unit not restarted by the upgrade"
done
# What was stopped stays stopped.
[[ $(in_container systemctl is-active krvserv@low) != active ]] || fail "the upgrade started krvserv@low"
wait_until 20 serving krvserv 8080 || fail "no /healthz after the upgrade"
[[ $(accounts_at 8080) == 2 ]] || fail "after the upgrade: $(healthz 8080)"

step remove
# An operator's enablement outlives a removal (for a reinstall), not a purge.
wants=/etc/systemd/system/multi-user.target.wants/krvserv.service
in_container systemctl enable krvserv 2>/dev/null || fail "systemctl enable krvserv"
in_container systemctl enable krvserv@eu krvserv@us 2>/dev/null || fail "systemctl enable of the instances"
apt_in_container remove krvserv >"$work/apt3.log" 2>&1 || fail "apt remove: $(cat "$work/apt3.log")"
for unit in krvserv krvserv@eu krvserv@us; do
  [[ $(in_container systemctl is-active $unit) != active ]] || fail "$unit still runs after removal"
done
on_container_net curl -s --max-time 2 http://127.0.0.1:8080/healthz >/dev/null && fail "something still answers on 8080"
in_container test -L "$wants" || fail "the removal forgot that krvserv was enabled"
apt_in_container purge krvserv >"$work/apt4.log" 2>&1 || fail "apt purge: $(cat "$work/apt4.log")"
grep -q 'accounts in /var/lib/krvserv are kept' "$work/apt4.log" || fail "purge did not say the accounts stay"
in_container test ! -L "$wants" || fail "the purge left krvserv enabled"
left=$(in_container sh -c 'ls -d /etc/systemd/system/*.wants/krvserv* 2>/dev/null')
[[ -z $left ]] || fail "the purge left links behind: $left"
for dir in krvserv krvserv-eu; do
  in_container grep -q apelido "/var/lib/private/$dir/accounts.json" || fail "$dir accounts gone after purge"
done
[[ $(in_container grep -o apelido /var/lib/private/krvserv/accounts.json | wc -l) == 2 ]] ||
  fail "accounts lost after purge"
end_step
echo "PASS"
