#!/usr/bin/env bash
# Installs what building and testing need, only when something is missing:
# Debian packages with apt-get, the browser test's npm packages with npm ci.
#   scripts/deps.sh                 compilers and test libraries
#   scripts/deps.sh --with-browser  also node, npm, chromium and the npm packages
#   scripts/deps.sh --build-only    just what building the server needs
#   scripts/deps.sh --bench         also what bench/run.sh needs: gnuplot for
#                                   its plots and libenet-dev for its ENet
#                                   anchor (the server never links it)
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++)
if [[ "${1:-}" != "--build-only" ]]; then
  packages+=(clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev)
  # The package test: dpkg-shlibdeps for the package's dependencies and
  # lintian to check it. The dissector test: tshark to read captures
  # through it. The metrics tests: promtool to check the text and a
  # Prometheus server to scrape it.
  packages+=(dpkg-dev tshark lintian prometheus)
  # The systemd test: a Debian root made with debootstrap, booted with
  # systemd-nspawn, spoken to with curl.
  packages+=(systemd-container debootstrap curl)
fi
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(gnuplot-nox libenet-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The browser test needs node, npm and chromium as commands; a machine may
# already carry node and npm from another source, so only what is absent is
# asked of Debian.
if [[ "${1:-}" == "--with-browser" ]]; then
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
  command -v chromium >/dev/null || missing+=(chromium)
fi
# apt's locks: a freshly booted Debian runs its daily apt jobs for a while,
# and apt-get gives up at once when another process holds one. The holders
# are read from /proc/locks, which names each lock's inode; the wait is
# bounded, and said.
apt_lock_wait=${KRV_APT_LOCK_WAIT:-600}
apt_lock_holder() {
  local file inode
  for file in /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock \
    /var/cache/apt/archives/lock; do
    [[ -e $file ]] || continue
    inode=$(stat -c %i "$file")
    awk -v inode="$inode" '{ split($6, id, ":"); if (id[3] == inode) { print $5; exit } }' /proc/locks
  done | head -1
}
wait_for_apt_lock() {
  local holder deadline said=""
  deadline=$((SECONDS + apt_lock_wait))
  while holder=$(apt_lock_holder) && [[ -n $holder ]]; do
    if [[ -z $said ]]; then
      echo "waiting for the apt lock, held by pid $holder ($(cat "/proc/$holder/comm" 2>/dev/null || echo '?')), for at most ${apt_lock_wait} s"
      said=1
    fi
    if ((SECONDS >= deadline)); then
      echo "the apt lock is still held after ${apt_lock_wait} s; giving up" >&2
      return 1
    fi
    sleep 1
  done
  [[ -z $said ]] || echo "the apt lock is free"
}

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  wait_for_apt_lock
  "${sudo_cmd[@]}" apt-get update -q
  # tshark's package asks whether non-root users may capture; answer no
  # beforehand so the install never waits for a terminal.
  echo "wireshark-common wireshark-common/install-setuid boolean false" |
    "${sudo_cmd[@]}" debconf-set-selections
  # The daily jobs may take the lock again between the two commands.
  wait_for_apt_lock
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends \
    -o DPkg::Lock::Timeout="$apt_lock_wait" "${missing[@]}"
fi

if [[ "${1:-}" == "--with-browser" && -f tests/browser/package-lock.json ]]; then
  if [[ ! -d tests/browser/node_modules ]] || [[ tests/browser/package-lock.json -nt tests/browser/node_modules ]]; then
    (cd tests/browser && npm ci --no-audit --no-fund)
  fi
fi
