#!/usr/bin/env bash
# One-stream iperf3 throughput through a WireGuard tunnel between two network
# namespaces joined by a veth pair (198.18.0.0/24), once per pairing:
#   wgdev <-> wireguard-go, wireguard-go <-> wireguard-go, wgdev <-> wgdev
# so that the engine is measured beside the reference in the same run.
#
#   sudo tools/wgdev/throughput.sh [path/to/wgdev] [seconds]
#
# Needs root, wireguard-go, wg (wireguard-tools) and iperf3. Everything it
# makes is named after its PID and removed on exit.
set -euo pipefail

WGDEV=${1:-build/tools/wgdev/wgdev}
SECONDS_PER_RUN=${2:-10}
ID=$$
KEYS=$(mktemp -d)
PIDS=()
NSES=()

cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  for ns in "${NSES[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$KEYS"
}
trap cleanup EXIT

# start_impl NS IMPL IFNAME
start_impl() {
  if [ "$2" = wgdev ]; then
    ip netns exec "$1" "$WGDEV" -f "$3" >/dev/null 2>&1 &
  else
    ip netns exec "$1" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$3" >/dev/null 2>&1 &
  fi
  PIDS+=($!)
}

# measure IMPL_A IMPL_B RUN
measure() {
  local a=kpa$ID$3 b=kpb$ID$3 ta=tpa$ID$3 tb=tpb$ID$3
  ip netns add "$a"; NSES+=("$a")
  ip netns add "$b"; NSES+=("$b")
  ip link add "va$ID$3" netns "$a" type veth peer name "vb$ID$3" netns "$b"
  ip -n "$a" addr add 198.18.0.1/24 dev "va$ID$3"
  ip -n "$b" addr add 198.18.0.2/24 dev "vb$ID$3"
  for ns in "$a" "$b"; do ip -n "$ns" link set lo up; done
  ip -n "$a" link set "va$ID$3" up
  ip -n "$b" link set "vb$ID$3" up
  start_impl "$a" "$1" "$ta"
  start_impl "$b" "$2" "$tb"
  for _ in $(seq 100); do
    [ -S "/var/run/wireguard/$ta.sock" ] && [ -S "/var/run/wireguard/$tb.sock" ] && break
    sleep 0.05
  done
  (umask 077; wg genkey >"$KEYS/a"; wg genkey >"$KEYS/b")
  ip netns exec "$a" wg set "$ta" private-key "$KEYS/a" listen-port 51820 \
    peer "$(wg pubkey <"$KEYS/b")" allowed-ips 10.9.0.2/32 endpoint 198.18.0.2:51821
  ip netns exec "$b" wg set "$tb" private-key "$KEYS/b" listen-port 51821 \
    peer "$(wg pubkey <"$KEYS/a")" allowed-ips 10.9.0.1/32 endpoint 198.18.0.1:51820
  ip -n "$a" addr add 10.9.0.1/24 dev "$ta"; ip -n "$a" link set "$ta" up
  ip -n "$b" addr add 10.9.0.2/24 dev "$tb"; ip -n "$b" link set "$tb" up
  ip netns exec "$a" ping -c 1 -W 5 10.9.0.2 >/dev/null
  for dir in forward reverse; do
    local server=$b client=$a addr=10.9.0.2 from=$1 to=$2
    if [ $dir = reverse ]; then server=$a client=$b addr=10.9.0.1 from=$2 to=$1; fi
    ip netns exec "$server" iperf3 -s -1 -B "$addr" >/dev/null 2>&1 &
    local srv=$!
    for _ in $(seq 50); do ip netns exec "$server" ss -ltn | grep -q ":5201 " && break; sleep 0.05; done
    local mbps
    mbps=$(ip netns exec "$client" iperf3 -c "$addr" -t "$SECONDS_PER_RUN" -J |
      python3 -c 'import json,sys; print(round(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e6))')
    wait "$srv" 2>/dev/null || true
    printf '%-12s -> %-12s %6s Mbit/s\n' "$from" "$to" "$mbps"
  done
}

measure wgdev wireguard-go 1
measure wireguard-go wireguard-go 2
measure wgdev wgdev 3
