#!/usr/bin/env bash
# Installs what is needed, builds everything and runs a small local mesh:
# the dev coordination server on loopback registers two devices, and two
# hosts (network namespaces joined by a veth pair) bring up our userspace
# WireGuard engine with the keys and overlay addresses the server assigned,
# then ping each other through the tunnel. Needs root. Cleans up after
# itself, also on failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD"
BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja
cmake --build "$BUILD_DIR" --target kavri-agent kavri devserver wgdev

AGENT="$BUILD_DIR/cmd/agent/kavri-agent"
CLI="$BUILD_DIR/cmd/cli/kavri"
DEVSERVER="$BUILD_DIR/tools/devserver/devserver"
WGDEV="$PWD/$BUILD_DIR/tools/wgdev/wgdev"

echo "== programs"
"$AGENT" --version
"$CLI" version

ID="$$"
NS_A="kvdemo${ID}a"; NS_B="kvdemo${ID}b"
IF_A="kvd${ID}a"; IF_B="kvd${ID}b"
PORT=$((20000 + ID % 20000))
WORK="$(mktemp -d)"
PIDS=()

cleanup() {
  set +e
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  ip netns del "$NS_A" 2>/dev/null
  ip netns del "$NS_B" 2>/dev/null
  rm -f "/var/run/wireguard/$IF_A.sock" "/var/run/wireguard/$IF_B.sock"
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

echo "== dev coordination server on 127.0.0.1:$PORT"
"$DEVSERVER" --listen "127.0.0.1:$PORT" > "$WORK/devserver.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 50); do grep -q "listening" "$WORK/devserver.log" && break; sleep 0.1; done
grep "listening" "$WORK/devserver.log"
URL="http://127.0.0.1:$PORT"

TOKEN=$(curl -sf -X POST "$URL/v1/auth/register" -H 'Content-Type: application/json' \
  -d '{"email":"demo@example.com","password":"demo-password"}' | jq -r .token)

register() {  # hostname public-key -> overlay IPv4
  curl -sf -X POST "$URL/v1/devices" -H "Authorization: Bearer $TOKEN" \
    -H 'Content-Type: application/json' \
    -d "{\"publicKey\":\"$2\",\"hostname\":\"$1\",\"os\":\"linux\"}" | jq -r .virtualIP
}
umask 077
wg genkey > "$WORK/a.key"; wg genkey > "$WORK/b.key"
PUB_A=$(wg pubkey < "$WORK/a.key"); PUB_B=$(wg pubkey < "$WORK/b.key")
IP_A=$(register host-a "$PUB_A"); IP_B=$(register host-b "$PUB_B")
echo "host-a: $IP_A  host-b: $IP_B"
echo "== peer list"
curl -sf "$URL/v1/peers?since=0" -H "Authorization: Bearer $TOKEN" | jq -c '.peers[] | {hostname, virtualIP, publicKey}'

echo "== two hosts joined by veth (underlay 198.18.200.0/24)"
ip netns add "$NS_A"; ip netns add "$NS_B"
ip link add "v${ID}a" netns "$NS_A" type veth peer name "v${ID}b" netns "$NS_B"
ip -n "$NS_A" addr add 198.18.200.1/24 dev "v${ID}a"
ip -n "$NS_B" addr add 198.18.200.2/24 dev "v${ID}b"
for ns in "$NS_A" "$NS_B"; do ip -n "$ns" link set lo up; done
ip -n "$NS_A" link set "v${ID}a" up; ip -n "$NS_B" link set "v${ID}b" up

start_host() {  # ns ifname keyfile overlay-ip peer-pub peer-underlay peer-overlay
  ip netns exec "$1" "$WGDEV" -f "$2" > "$WORK/$2.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 50); do [ -S "/var/run/wireguard/$2.sock" ] && break; sleep 0.1; done
  ip netns exec "$1" wg set "$2" listen-port 51820 private-key "$3" \
    peer "$5" endpoint "$6:51820" allowed-ips "$7/32"
  ip -n "$1" addr add "$4/16" dev "$2"
  ip -n "$1" link set "$2" up
}
start_host "$NS_A" "$IF_A" "$WORK/a.key" "$IP_A" "$PUB_B" 198.18.200.2 "$IP_B"
start_host "$NS_B" "$IF_B" "$WORK/b.key" "$IP_B" "$PUB_A" 198.18.200.1 "$IP_A"

echo "== ping host-b's overlay address from host-a through the tunnel"
ip netns exec "$NS_A" ping -c 3 -W 5 "$IP_B"
echo "== tunnel state on host-a"
ip netns exec "$NS_A" wg show "$IF_A"
echo "demo finished"
