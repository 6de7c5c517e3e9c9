#!/usr/bin/env bash
# Installs what is needed, builds everything and runs a small mesh on this
# machine: the dev coordination server, its relay and STUN responder in an
# "internet" namespace, and three hosts, each a namespace running a real
# kavri-agent, joined the ways a user joins them and driven only through
# the kavri tool and the agents' local API. Needs root. Prints a line
# before each step, exits non-zero when a step fails, and removes every
# process, namespace and file it made, also on failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD"
BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja > /dev/null
cmake --build "$BUILD_DIR" --target kavri-agent kavri devserver

ID="$$"
NET="kvdemo${ID}i"
HOSTS=(a b c)
WORK="$(mktemp -d /tmp/kvdemo.XXXXXX)"
PIDS=()
NAMESPACES=()
EMAIL="demo@example.com"
PASSWORD="demo-password-01"
COORD="http://100.64.0.1:8080"

step() { printf '\n== %s\n' "$*"; }
fail() { printf 'demo: FAILED: %s\n' "$*" >&2; exit 1; }

cleanup() {
  set +e
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for _ in $(seq 50); do
    alive=0
    for p in "${PIDS[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.2
  done
  for p in "${PIDS[@]}"; do kill -KILL "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  for ns in "${NAMESPACES[@]}"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Polls a command for up to $1 seconds.
eventually() {
  local limit=$1; shift
  for _ in $(seq $((limit * 5))); do
    if "$@" > /dev/null 2>&1; then return 0; fi
    sleep 0.2
  done
  "$@"
}

# The programs side by side, as installed: the agent's self-check wants
# the tool beside it.
mkdir -p "$WORK/bin"
for prog in cmd/agent/kavri-agent cmd/cli/kavri tools/devserver/devserver; do
  cp "$BUILD_DIR/$prog" "$WORK/bin/"
done
AGENT="$WORK/bin/kavri-agent"
DEVSERVER="$WORK/bin/devserver"

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }
host_ns() { echo "kvdemo${ID}$1"; }
kavri_on() {  # host args...: the kavri tool on that host, talking to its agent
  local h=$1; shift
  in_ns "$(host_ns "$h")" env KAVRI_SOCKET="$WORK/$h/agent.sock" "$WORK/bin/kavri" "$@"
}
coord() {  # method path [body]: the coordination server's routes, as the web console calls them
  in_ns "$NET" curl -sf -m 10 -X "$1" "$COORD$2" -H 'Content-Type: application/json' \
    ${TOKEN:+-H "Authorization: Bearer $TOKEN"} ${3:+-d "$3"}
}

step "programs"
versions=$("$WORK/bin/kavri" version)
echo "${versions%%$'\n'*}"

step "an \"internet\" namespace: the coordination server, relay region \"demo\" and STUN on 100.64.0.1"
ip netns add "$NET"; NAMESPACES+=("$NET")
ip -n "$NET" link set lo up
ip -n "$NET" link add br0 type bridge
ip -n "$NET" addr add 100.64.0.1/24 dev br0
ip -n "$NET" link set br0 up
# (ip netns exec becomes the program, so $! is the program's own pid.)
ip netns exec "$NET" "$DEVSERVER" --listen 100.64.0.1:8080 --relay demo=100.64.0.1:8443 --stun 100.64.0.1:3478 \
  --long-poll 10s > "$WORK/devserver.log" 2>&1 &
PIDS+=($!)
eventually 10 grep -q "listening" "$WORK/devserver.log" || fail "the coordination server did not start"
cat "$WORK/devserver.log"

step "three hosts (namespaces host-a, host-b, host-c) on the internet's bridge, underlay 100.64.0.11-13"
n=11
for h in "${HOSTS[@]}"; do
  ns="$(host_ns "$h")"
  ip netns add "$ns"; NAMESPACES+=("$ns")
  ip -n "$ns" link set lo up
  ip link add "kvd${ID}$h" netns "$NET" type veth peer name eth0 netns "$ns"
  ip -n "$NET" link set "kvd${ID}$h" master br0 up
  ip -n "$ns" addr add "100.64.0.$n/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" route add default via 100.64.0.1
  mkdir -p "$WORK/$h"
  n=$((n + 1))
done

step "an account and two one-time auth keys from the coordination server"
TOKEN=""
TOKEN=$(coord POST /v1/auth/register "{\"email\":\"$EMAIL\",\"password\":\"$PASSWORD\"}" | jq -r .token)
[ -n "$TOKEN" ] && [ "$TOKEN" != null ] || fail "no account"
KEY_A=$(coord POST /v1/auth-keys '{"reusable":false,"expiresInSeconds":600}' | jq -r .key)
KEY_B=$(coord POST /v1/auth-keys '{"reusable":false,"expiresInSeconds":600}' | jq -r .key)
echo "account $EMAIL, keys ${KEY_A:0:12}... and ${KEY_B:0:12}..."

start_agent() {  # host extra-flags...
  local h=$1; shift
  ip netns exec "$(host_ns "$h")" "$AGENT" --real-tun --coord "$COORD" --socket "$WORK/$h/agent.sock" \
    --state-file "$WORK/$h/state/state.json" --log-file "$WORK/$h/agent.log" --metrics-addr= \
    --stun 100.64.0.1:3478 --hostname "host-$h" --magic-dns "$@" > "$WORK/$h/out.log" 2>&1 &
  PIDS+=($!)
}
serving() { grep -q "agent: local API listening on" "$WORK/$1/agent.log"; }

step "start kavri-agent on each host: host-a enrols with --auth-key, host-b and host-c start logged out"
start_agent a --auth-key "$KEY_A"
start_agent b
start_agent c
for h in "${HOSTS[@]}"; do eventually 30 serving "$h" || fail "host-$h's agent did not start"; done
echo "three agents serving their local API"

step "host-b joins with \"kavri login --auth-key\""
kavri_on b login --auth-key "$KEY_B"

step "host-c logs in with e-mail and password through its agent's local API"
in_ns "$(host_ns c)" curl -sf -m 30 --unix-socket "$WORK/c/agent.sock" -X POST http://local/v0/login \
  -H 'Content-Type: application/json' -d "{\"email\":\"$EMAIL\",\"password\":\"$PASSWORD\"}" > /dev/null
echo "logged in"

step "kavri up on every host"
for h in "${HOSTS[@]}"; do
  kavri_on "$h" up
  eventually 30 sh -c "KAVRI_SOCKET=$WORK/$h/agent.sock ip netns exec $(host_ns "$h") $WORK/bin/kavri status | grep -q 'VPN up:     yes'" \
    || fail "host-$h did not come up"
done
overlay() { kavri_on "$1" status | sed -n 's/^virtual IP: //p'; }
IP_A=$(overlay a); IP_B=$(overlay b); IP_C=$(overlay c)
echo "host-a $IP_A, host-b $IP_B, host-c $IP_C"

step "kavri status on host-a"
kavri_on a status

step "kavri peers on host-a: host-b and host-c with their overlay addresses"
eventually 30 sh -c "KAVRI_SOCKET=$WORK/a/agent.sock ip netns exec $(host_ns a) $WORK/bin/kavri peers | grep -q '^$IP_B ' &&
  KAVRI_SOCKET=$WORK/a/agent.sock ip netns exec $(host_ns a) $WORK/bin/kavri peers | grep -q '^$IP_C '" \
  || fail "host-a does not list both peers"
kavri_on a peers

step "ping host-b and host-c from host-a over the overlay"
for ip in "$IP_B" "$IP_C"; do
  eventually 30 in_ns "$(host_ns a)" ping -c 1 -W 1 "$ip" || fail "no answer from $ip"
  in_ns "$(host_ns a)" ping -c 3 -i 0.2 -W 2 "$ip"
done

step "host-a's local DNS answers host-b.kavri.local"
answer=$(in_ns "$(host_ns a)" dig +short +time=2 +tries=2 @127.0.0.1 host-b.kavri.local A)
echo "host-b.kavri.local -> $answer"
[ "$answer" = "$IP_B" ] || fail "expected $IP_B"

path_to() {  # host overlay-ip: the MODE column of kavri peers
  kavri_on "$1" peers | awk -v ip="$2" '$1 == ip { print $2 }'
}
on_path() {  # host overlay-ip mode
  kavri_on "$1" peers | awk -v ip="$2" -v mode="$3" '$1 == ip && $2 == mode { found = 1 } END { exit !found }'
}

step "the pair host-a/host-b finds the direct path"
eventually 30 on_path a "$IP_B" direct || fail "host-a and host-b found no direct path"
kavri_on a peers

step "force host-a onto the relay (kavri relay-only on) and ping host-b through it"
kavri_on a relay-only on
eventually 30 on_path a "$IP_B" relay || fail "host-a did not move to the relay"
in_ns "$(host_ns a)" ping -c 3 -i 0.2 -W 2 "$IP_B"
kavri_on a peers

step "and back (kavri relay-only off): the pair returns to the direct path"
kavri_on a relay-only off
eventually 30 on_path a "$IP_B" direct || fail "host-a did not return to the direct path"
in_ns "$(host_ns a)" ping -c 3 -i 0.2 -W 2 "$IP_B"
kavri_on a peers

step "clean up: stop the agents and servers, remove the namespaces"
cleanup
trap - EXIT
for ns in "${NAMESPACES[@]}"; do
  ! ip netns list | grep -q "^$ns\b" || fail "namespace $ns left behind"
done
[ ! -e "$WORK" ] || fail "$WORK left behind"
for p in "${PIDS[@]}"; do ! kill -0 "$p" 2>/dev/null || fail "process $p left behind"; done
echo "demo finished"
