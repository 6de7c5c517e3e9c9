#!/usr/bin/env bash
# Makes (or reuses) the root of the booted test machines: a minimal Debian 12
# with systemd, systemd-resolved, D-Bus, polkitd, ca-certificates and the
# agent's shared libraries, kept as a tar.zst so that later runs unpack it in
# a second. The package file of iptables stays in the machine
# (/var/local/kavri-debs), so a test can remove the package and offer it again
# from a local package source, without a mirror.
#
#   make-root.sh            prints the path of the cached archive
#
# The archive's name carries a digest of this script, so a change to the
# package list makes a new one. KAVRI_SYSTEMD_CACHE chooses the cache
# directory (default /var/cache/kavri-test). Only the Debian mirror is used.
set -euo pipefail

cache="${KAVRI_SYSTEMD_CACHE:-/var/cache/kavri-test}"
mirror="${KAVRI_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
packages=(
  systemd systemd-sysv systemd-resolved dbus polkitd
  iproute2 iputils-ping iptables procps ca-certificates
  libsodium23 libldns3 libcurl4 libmicrohttpd12 libfmt9 libssl3
)

digest=$(sha256sum "$0" | cut -c1-16)
archive="$cache/debian12-systemd-$digest.tar.zst"
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ ! -f "$archive" ]; then
  # mmdebstrap chooses the output format by the name's extension.
  tmp="$cache/.partial-$$.tar.zst"
  trap 'rm -f "$tmp"' EXIT
  include=$(IFS=,; echo "${packages[*]}")
  # No udev in the machine: open /dev/net/tun to all as udev's rule does on
  # a normal host. No getty on a console nobody reads; no fixed host name, so
  # each machine takes its own.
  mmdebstrap --quiet --variant=minbase --include="$include" \
    --customize-hook='echo "z /dev/net/tun 0666 root root -" > "$1/etc/tmpfiles.d/kavri-test-tun.conf"' \
    --customize-hook='rm -f "$1/etc/systemd/system/getty.target.wants/"* "$1/etc/hostname"' \
    --customize-hook='mkdir -p "$1/var/local/kavri-debs" && cp "$1"/var/cache/apt/archives/iptables_*.deb "$1/var/local/kavri-debs/"' \
    bookworm "$tmp" "$mirror" >&2
  mv "$tmp" "$archive"
  trap - EXIT
  # Older archives of this cache are of no further use.
  find "$cache" -maxdepth 1 -name 'debian12-systemd-*.tar.zst' ! -path "$archive" -delete
fi
echo "$archive"
