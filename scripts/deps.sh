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
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  # tshark's package asks whether non-root users may capture; answer no
  # beforehand so the install never waits for a terminal.
  echo "wireshark-common wireshark-common/install-setuid boolean false" |
    "${sudo_cmd[@]}" debconf-set-selections
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [[ "${1:-}" == "--with-browser" && -f tests/browser/package-lock.json ]]; then
  if [[ ! -d tests/browser/node_modules ]] || [[ tests/browser/package-lock.json -nt tests/browser/node_modules ]]; then
    (cd tests/browser && npm ci --no-audit --no-fund)
  fi
fi
