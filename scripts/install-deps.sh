#!/usr/bin/env bash
# Installs every Debian package that building, testing and the demo need.
# Idempotent: packages already present are left alone.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build ccache pkg-config make git
  libssl-dev libsodium-dev libcurl4-openssl-dev libmicrohttpd-dev
  nlohmann-json3-dev libfmt-dev libldns-dev libmnl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 iputils-ping iptables procps curl ca-certificates openssl
  wireguard-go wireguard-tools iperf3 jq bind9-dnsutils
  clang-16 libclang-rt-16-dev clang-format-16 clang-tidy-16
  mmdebstrap systemd-container zstd
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# systemd-container pulls in libnss-mymachines, which adds itself to the
# host's /etc/nsswitch.conf; the booted test machines need nothing of it.
if dpkg-query -W -f='${Status}' libnss-mymachines 2>/dev/null | grep -q "install ok installed"; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get remove -y libnss-mymachines
fi
