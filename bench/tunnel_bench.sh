#!/usr/bin/env bash
# Tunnel throughput benchmark: iperf3 through the raw veth, through
# wireguard-go, through our engine (tools/wgdev) and through the agent's
# tunnel (bench/agenttun: the engine under the agent's transport bind),
# direct and forced onto a relay, side by side in one run.
#
# Two network namespaces joined by a veth pair (underlay 198.18.0.0/24,
# tunnel 198.19.0.0/24). Each round measures the veth, then wireguard-go, then
# wgdev, then the agent's tunnel direct and relayed, so the tunnels alternate
# and share whatever the machine is doing. The relayed case runs the dev
# relay (tools/devserver) in A's namespace on A's underlay address; both
# agents dial it over TCP and their peer's endpoint is the relay one, so no
# packet takes the direct path. The relay's own CPU is not counted.
# Per case: one TCP stream and four, both directions, plus ping RTT through the
# idle tunnel, CPU seconds per GB of both tunnel processes (utime+stime from
# /proc/PID/stat), UDP receive-buffer drops in each namespace (/proc/net/snmp
# RcvbufErrors) and the tunnel processes' RSS. Prints medians over the rounds.
#
# Run as root:  bench/tunnel_bench.sh
# Environment:
#   DURATION=10      seconds per iperf3 run
#   ROUNDS=3         rounds of veth, wireguard-go, wgdev
#   STREAMS="1 4"    parallel TCP stream counts to measure
#   PINGS=20         pings through the idle tunnel per case
#   WGDEV=path       a built wgdev (else built with cmake into TBENCH_BUILD_DIR)
#   AGENTTUN=path    a built agenttun (likewise)
#   DEVSERVER=path   a built devserver, for the relay (likewise)
#   TBENCH_BUILD_DIR build directory for them (default <repo>/build-tbench)
#   WIREGUARD_GO=wireguard-go   the reference implementation's binary
#   CASES="veth wggo ours agent relay"   which cases to run
#   KEEP_RESULTS=path  also write the raw per-run results (TSV) there
#   PROFILE=dir      record both tunnel processes with `perf record -g` during
#                    each single-stream A-to-B run, into dir/KIND-rROUND.data
#   IDLE_PEERS=1000    peers configured for the idle-memory measurement (0: skip)
set -euo pipefail

DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-3}
STREAMS=${STREAMS:-"1 4"}
PINGS=${PINGS:-20}
CASES=${CASES:-"veth wggo ours agent relay"}
IDLE_PEERS=${IDLE_PEERS:-1000}
WIREGUARD_GO=${WIREGUARD_GO:-wireguard-go}
REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TBENCH_BUILD_DIR=${TBENCH_BUILD_DIR:-$REPO/build-tbench}
WGDEV=${WGDEV:-}
AGENTTUN=${AGENTTUN:-}
DEVSERVER=${DEVSERVER:-}

die() { echo "tunnel_bench: $*" >&2; exit 1; }
log() { echo "tunnel_bench: $*" >&2; }

[[ $(id -u) == 0 ]] || die "must run as root (network namespaces)"
for n in "$DURATION" "$ROUNDS" "$PINGS"; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || die "DURATION, ROUNDS and PINGS must be positive integers"
done
[[ $IDLE_PEERS =~ ^[0-9]+$ ]] && ((IDLE_PEERS <= 60000)) || die "IDLE_PEERS must be an integer up to 60000"
for s in $STREAMS; do [[ $s =~ ^[1-9][0-9]*$ ]] || die "STREAMS must be positive integers"; done
for c in $CASES; do [[ $c =~ ^(veth|wggo|ours|agent|relay)$ ]] || die "unknown case $c"; done
need=(ip iperf3 ping wg jq awk sort)
[[ " $CASES " == *" wggo "* ]] && need+=("$WIREGUARD_GO")
for t in "${need[@]}"; do
  command -v "$t" >/dev/null || die "missing $t (Debian: iproute2 iperf3 iputils-ping wireguard-tools jq wireguard-go)"
done

# --- everything made here is recorded and undone on any exit -------------
NS_A="tb$$a"
NS_B="tb$$b"
IF_A="tb$$wa" # tunnel interface names: the control sockets live in the
IF_B="tb$$wb" # host-wide /var/run/wireguard, so they must be unique too.
TMP=""
PIDS=()
NAMESPACES=()

stop_pid() { # PID: TERM, up to 5 s, then KILL; always reaped.
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

forget_pid() {
  local keep=() p
  for p in "${PIDS[@]}"; do [[ $p == "$1" ]] || keep+=("$p"); done
  PIDS=("${keep[@]}")
}

cleanup() {
  local rc=$? p ns
  trap - EXIT INT TERM
  for p in "${PIDS[@]}"; do stop_pid "$p"; done
  for ns in "${NAMESPACES[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -f "/var/run/wireguard/$IF_A.sock" "/var/run/wireguard/$IF_B.sock"
  [[ -n $TMP ]] && rm -rf "$TMP"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

TMP=$(mktemp -d /tmp/tunnel_bench.XXXXXX)
RESULTS=$TMP/results.tsv
: >"$RESULTS"

# --- our programs -----------------------------------------------------------
has_case() { [[ " $CASES " == *" $1 "* ]]; }
targets=()
has_case ours && [[ -z $WGDEV ]] && targets+=(wgdev)
if has_case agent || has_case relay; then [[ -z $AGENTTUN ]] && targets+=(agenttun); fi
has_case relay && [[ -z $DEVSERVER ]] && targets+=(devserver)
if ((${#targets[@]} > 0)); then
  command -v cmake >/dev/null || die "missing cmake (or set WGDEV, AGENTTUN and DEVSERVER)"
  if [[ ! -f $TBENCH_BUILD_DIR/CMakeCache.txt ]]; then
    log "configuring $TBENCH_BUILD_DIR"
    cmake -S "$REPO" -B "$TBENCH_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$TMP/cmake.log" 2>&1 ||
      { cat "$TMP/cmake.log" >&2; die "cmake configure failed"; }
  fi
  log "building ${targets[*]} in $TBENCH_BUILD_DIR"
  cmake --build "$TBENCH_BUILD_DIR" --target "${targets[@]}" >"$TMP/build.log" 2>&1 ||
    { tail -40 "$TMP/build.log" >&2; die "building ${targets[*]} failed"; }
  WGDEV=${WGDEV:-$TBENCH_BUILD_DIR/tools/wgdev/wgdev}
  AGENTTUN=${AGENTTUN:-$TBENCH_BUILD_DIR/bench/agenttun}
  DEVSERVER=${DEVSERVER:-$TBENCH_BUILD_DIR/tools/devserver/devserver}
fi
! has_case ours || [[ -x $WGDEV ]] || die "wgdev not executable: $WGDEV"
! has_case agent && ! has_case relay || [[ -x $AGENTTUN ]] || die "agenttun not executable: $AGENTTUN"
! has_case relay || [[ -x $DEVSERVER ]] || die "devserver not executable: $DEVSERVER"

# --- network ----------------------------------------------------------------
UNDER_A=198.18.0.1
UNDER_B=198.18.0.2
TUN_A=198.19.0.1
TUN_B=198.19.0.2
PORT=51820
RELAY_PORT=3478

ip netns add "$NS_A" && NAMESPACES+=("$NS_A")
ip netns add "$NS_B" && NAMESPACES+=("$NS_B")
ip link add veth0 netns "$NS_A" type veth peer name veth0 netns "$NS_B"
ip -n "$NS_A" addr add "$UNDER_A/24" dev veth0
ip -n "$NS_B" addr add "$UNDER_B/24" dev veth0
for ns in "$NS_A" "$NS_B"; do
  ip -n "$ns" link set lo up
  ip -n "$ns" link set veth0 up
done

(umask 077 && wg genkey >"$TMP/key_a" && wg genkey >"$TMP/key_b")
PUB_A=$(wg pubkey <"$TMP/key_a")
PUB_B=$(wg pubkey <"$TMP/key_b")

# --- helpers ----------------------------------------------------------------
# cpu_ticks PID: utime+stime in clock ticks (fields 14 and 15; the command
# name in field 2 may hold spaces, so count from the closing parenthesis).
cpu_ticks() {
  local stat
  stat=$(<"/proc/$1/stat")
  stat=${stat##*) }
  awk '{ print $12 + $13 }' <<<"$stat"
}
HZ=$(getconf CLK_TCK)

rcvbuf_errors() { # NS: Udp RcvbufErrors as seen inside the namespace
  ip netns exec "$1" awk '/^Udp:/ { if (!h) { for (i = 1; i <= NF; i++) if ($i == "RcvbufErrors") c = i; h = 1 } else print $c }' /proc/net/snmp
}

rss_kib() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status"; }

wait_for() { # SECONDS CMD...: poll until CMD succeeds
  local deadline=$((SECONDS + $1))
  shift
  until "$@" 2>/dev/null; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

listening() { # NS PORT: a TCP listener on PORT inside NS
  ip netns exec "$1" ss -Hltn "sport = :$2" | grep -q .
}

# start_tunnel KIND: starts the tunnel process in each namespace, configures
# both ends, sets TPIDS and waits for a handshake (first ping answered).
TPIDS=()
RELAY_PID=""
start_tunnel() {
  local kind=$1 bin side ns ifn pid
  if [[ $kind == agent || $kind == relay ]]; then
    start_agents "$kind"
    return
  fi
  case $kind in
    wggo) bin=$WIREGUARD_GO ;;
    ours) bin=$WGDEV ;;
  esac
  TPIDS=()
  for side in a b; do
    if [[ $side == a ]]; then ns=$NS_A ifn=$IF_A; else ns=$NS_B ifn=$IF_B; fi
    # `ip netns exec` execs the program, so $! is the tunnel process itself.
    ip netns exec "$ns" env LOG_LEVEL=error "$bin" -f "$ifn" >"$TMP/$kind-$side.log" 2>&1 &
    pid=$!
    PIDS+=("$pid")
    TPIDS+=("$pid")
    wait_for 10 test -S "/var/run/wireguard/$ifn.sock" ||
      { cat "$TMP/$kind-$side.log" >&2; die "$kind: no control socket for $ifn"; }
  done
  ip netns exec "$NS_A" wg set "$IF_A" private-key "$TMP/key_a" listen-port "$PORT" \
    peer "$PUB_B" allowed-ips "$TUN_B/32" endpoint "$UNDER_B:$PORT"
  ip netns exec "$NS_B" wg set "$IF_B" private-key "$TMP/key_b" listen-port "$PORT" \
    peer "$PUB_A" allowed-ips "$TUN_A/32" endpoint "$UNDER_A:$PORT"
  ip -n "$NS_A" addr add "$TUN_A/24" dev "$IF_A"
  ip -n "$NS_B" addr add "$TUN_B/24" dev "$IF_B"
  ip -n "$NS_A" link set "$IF_A" mtu 1420 up
  ip -n "$NS_B" link set "$IF_B" mtu 1420 up
  wait_for 15 ip netns exec "$NS_A" ping -c 1 -W 1 -q "$TUN_B" >/dev/null ||
    die "$kind: no traffic through the tunnel"
}

# start_agents KIND: one agenttun per namespace; "relay" first starts the
# dev relay in A's namespace and points both at it. The tunnel device is
# "utun" in each namespace, as the agent names it.
start_agents() {
  local kind=$1 side ns key peer tun peer_tun peer_under how pid
  if [[ $kind == relay ]]; then
    ip netns exec "$NS_A" "$DEVSERVER" --listen 127.0.0.1:0 --relay "1=$UNDER_A:$RELAY_PORT" \
      >"$TMP/devserver.log" 2>&1 &
    RELAY_PID=$!
    PIDS+=("$RELAY_PID")
    wait_for 10 grep -q "relay region 1" "$TMP/devserver.log" ||
      { cat "$TMP/devserver.log" >&2; die "relay: the dev relay did not start"; }
  fi
  for side in a b; do
    if [[ $side == a ]]; then
      ns=$NS_A key=$TMP/key_a peer=$PUB_B tun=$TUN_A peer_tun=$TUN_B peer_under=$UNDER_B
    else
      ns=$NS_B key=$TMP/key_b peer=$PUB_A tun=$TUN_B peer_tun=$TUN_A peer_under=$UNDER_A
    fi
    if [[ $kind == relay ]]; then how=(--relay "$UNDER_A:$RELAY_PORT"); else how=(--endpoint "$peer_under:$PORT"); fi
    ip netns exec "$ns" "$AGENTTUN" --key "$key" --port "$PORT" --peer "$peer" --allowed-ip "$peer_tun/32" \
      "${how[@]}" >"$TMP/$kind-$side.log" 2>&1 &
    pid=$!
    PIDS+=("$pid")
    TPIDS+=("$pid")
    wait_for 25 grep -q "agenttun: up" "$TMP/$kind-$side.log" ||
      { cat "$TMP/$kind-$side.log" >&2; die "$kind: the agent's tunnel did not come up"; }
    ip -n "$ns" addr add "$tun/24" dev utun
    ip -n "$ns" link set utun up
  done
  wait_for 15 ip netns exec "$NS_A" ping -c 1 -W 1 -q "$TUN_B" >/dev/null ||
    die "$kind: no traffic through the tunnel"
}

stop_tunnel() {
  local pid
  for pid in "${TPIDS[@]}"; do
    stop_pid "$pid"
    forget_pid "$pid"
  done
  TPIDS=()
  if [[ -n $RELAY_PID ]]; then
    stop_pid "$RELAY_PID"
    forget_pid "$RELAY_PID"
    RELAY_PID=""
  fi
  rm -f "/var/run/wireguard/$IF_A.sock" "/var/run/wireguard/$IF_B.sock"
}

# ping_avg: average RTT in ms over PINGS pings from A to B.
ping_avg() {
  ip netns exec "$NS_A" ping -c "$PINGS" -i 0.2 -q "$1" |
    awk -F'/' '/^rtt|^round-trip/ { print $5 }'
}

# run_case ROUND KIND: one case's measurements, appended to RESULTS as
#   round kind test gbit_s bytes cpu_seconds rcvbuf_drops
run_case() {
  local round=$1 kind=$2 target srv n dir args json bytes bps cpu0 cpu1 d0 d1 p rtt perf_pid
  if [[ $kind == veth ]]; then
    target=$UNDER_B
    TPIDS=()
  else
    start_tunnel "$kind"
    target=$TUN_B
  fi
  rtt=$(ping_avg "$target")
  printf '%s\t%s\tping_ms\t%s\t0\t0\t0\n' "$round" "$kind" "${rtt:-nan}" >>"$RESULTS"

  ip netns exec "$NS_B" iperf3 -s -B "$target" >"$TMP/iperf-server.log" 2>&1 &
  srv=$!
  PIDS+=("$srv")
  wait_for 10 listening "$NS_B" 5201 ||
    die "iperf3 server did not come up"

  for n in $STREAMS; do
    for dir in ab ba; do
      args=(-c "$target" -t "$DURATION" -P "$n" -J)
      [[ $dir == ba ]] && args+=(-R)
      cpu0=0
      for p in "${TPIDS[@]}"; do cpu0=$((cpu0 + $(cpu_ticks "$p"))); done
      d0=$(($(rcvbuf_errors "$NS_A") + $(rcvbuf_errors "$NS_B")))
      perf_pid=""
      if [[ -n ${PROFILE:-} && $kind != veth && $n == 1 && $dir == ab ]]; then
        mkdir -p "$PROFILE"
        perf record -q -F 499 -g -o "$PROFILE/$kind-r$round.data" -p "$(IFS=,; echo "${TPIDS[*]}")" \
          -- sleep "$DURATION" >"$TMP/perf.log" 2>&1 &
        perf_pid=$!
        PIDS+=("$perf_pid")
      fi
      json=$(timeout --foreground $((DURATION + 30)) ip netns exec "$NS_A" iperf3 "${args[@]}") ||
        { echo "$json" | jq -r '.error? // empty' >&2; die "$kind: iperf3 $n streams $dir failed"; }
      if [[ -n $perf_pid ]]; then
        wait "$perf_pid" || log "perf record failed: $(tail -1 "$TMP/perf.log")"
        forget_pid "$perf_pid"
      fi
      d1=$(($(rcvbuf_errors "$NS_A") + $(rcvbuf_errors "$NS_B")))
      cpu1=0
      for p in "${TPIDS[@]}"; do cpu1=$((cpu1 + $(cpu_ticks "$p"))); done
      bytes=$(jq -r '.end.sum_received.bytes' <<<"$json")
      bps=$(jq -r '.end.sum_received.bits_per_second' <<<"$json")
      awk -v r="$round" -v k="$kind" -v t="tcp${n}_$dir" -v bps="$bps" -v b="$bytes" \
        -v c=$((cpu1 - cpu0)) -v hz="$HZ" -v d=$((d1 - d0)) \
        'BEGIN { printf "%s\t%s\t%s\t%.3f\t%.0f\t%.2f\t%d\n", r, k, t, bps / 1e9, b, c / hz, d }' >>"$RESULTS"
      log "round $round $kind tcp${n}_$dir: $(awk -v b="$bps" 'BEGIN { printf "%.2f", b / 1e9 }') Gbit/s"
    done
  done
  stop_pid "$srv"
  forget_pid "$srv"

  if [[ $kind != veth ]]; then
    for p in "${TPIDS[@]}"; do
      printf '%s\t%s\trss_kib\t%s\t0\t0\t0\n' "$round" "$kind" "$(rss_kib "$p" VmHWM)" >>"$RESULTS"
    done
    stop_tunnel
    if [[ $kind == relay ]]; then
      log "round $round relay: the relay clients' receive queues dropped $(cat "$TMP/relay-a.log" "$TMP/relay-b.log" |
        awk '/relay receive queue dropped/ { n += $6 } END { print n + 0 }') packets over all runs"
    fi
  fi
}

# idle_memory KIND: one tunnel process with IDLE_PEERS configured peers and no
# traffic; records its resident memory once the configuration is applied.
# Peers get distinct /32s from 100.64.0.0/10 and endpoints in 198.18.0.0/15
# that nothing answers (no traffic and no keepalive, so nothing is sent).
idle_memory() {
  local kind=$1 bin ifn=$IF_A pid i conf=$TMP/idle-peers.conf
  case $kind in
    wggo) bin=$WIREGUARD_GO ;;
    ours) bin=$WGDEV ;;
  esac
  if [[ ! -f $conf ]]; then
    {
      printf '[Interface]\nPrivateKey = %s\n' "$(<"$TMP/key_a")"
      # Any 32 bytes are a valid X25519 public key. The 43rd character of a
      # canonical 32-byte key carries only 4 bits, so it comes from the 16
      # characters whose low two bits are zero.
      head -c $((33 * IDLE_PEERS)) /dev/urandom | base64 -w 44 | head -n "$IDLE_PEERS" |
        awk 'BEGIN { last = "AEIMQUYcgkosw048" }
             { i = NR - 1
               printf "[Peer]\nPublicKey = %s%s=\nAllowedIPs = 100.%d.%d.%d/32\nEndpoint = 198.18.%d.%d:51820\n",
                 substr($0, 1, 42), substr(last, 1 + i % 16, 1), 64 + int(i / 65536), int(i / 256) % 256, i % 256,
                 1 + int(i / 250) % 200, 1 + i % 250 }'
    } >"$conf"
  fi
  ip netns exec "$NS_A" env LOG_LEVEL=error "$bin" -f "$ifn" >"$TMP/$kind-idle.log" 2>&1 &
  pid=$!
  PIDS+=("$pid")
  wait_for 10 test -S "/var/run/wireguard/$ifn.sock" ||
    { cat "$TMP/$kind-idle.log" >&2; die "$kind: no control socket for $ifn"; }
  ip netns exec "$NS_A" wg setconf "$ifn" "$conf" || die "$kind: configuring $IDLE_PEERS peers failed"
  ip -n "$NS_A" link set "$ifn" mtu 1420 up
  [[ $(ip netns exec "$NS_A" wg show "$ifn" peers | wc -l) == "$IDLE_PEERS" ]] ||
    die "$kind: the device does not list $IDLE_PEERS peers"
  sleep 1
  printf '0\t%s\tidle_rss_kib\t%s\t0\t0\t0\n' "$kind" "$(rss_kib "$pid" VmRSS)" >>"$RESULTS"
  stop_pid "$pid"
  forget_pid "$pid"
  rm -f "/var/run/wireguard/$ifn.sock"
}

# --- the run ----------------------------------------------------------------
log "$ROUNDS rounds of: $CASES; ${DURATION}s per iperf3 run; streams: $STREAMS"
for ((round = 1; round <= ROUNDS; round++)); do
  for kind in $CASES; do run_case "$round" "$kind"; done
done
if ((IDLE_PEERS > 0)); then
  for kind in $CASES; do
    [[ $kind == veth || $kind == agent || $kind == relay ]] && continue
    log "$kind: resident memory with $IDLE_PEERS idle peers"
    idle_memory "$kind"
  done
fi
[[ -n ${KEEP_RESULTS:-} ]] && cp "$RESULTS" "$KEEP_RESULTS"

# --- the table --------------------------------------------------------------
# Medians over rounds. CPU s/GB is computed per round over all throughput runs
# of that round (both tunnel processes' CPU / GB received), then the median.
awk -F'\t' -v rounds="$ROUNDS" -v duration="$DURATION" -v idle="$IDLE_PEERS" '
function median(list,    n, a, i, j, t) {
  n = split(list, a, " ")
  if (n == 0) return ""
  for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] + 0 > t + 0; j--) a[j + 1] = a[j]; a[j + 1] = t }
  return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
function add(key, v) { vals[key] = (key in vals) ? vals[key] " " v : v }
function cell(key, fmt) { return (key in vals) ? sprintf(fmt, median(vals[key])) : "-" }
function mib(key) { return (key in vals) ? sprintf("%.1f", median(vals[key]) / 1024) : "-" }
function ratio(t, a, b,    w, o) {
  if (!((a "," t) in vals) || !((b "," t) in vals)) return "-"
  w = median(vals[a "," t]); o = median(vals[b "," t])
  return w > 0 ? sprintf("%.2fx", o / w) : "-"
}
function row(label, t, fmt) {
  printf "%-24s %9s %9s %9s %9s %9s %10s %10s\n", label, cell("veth," t, fmt), cell("wggo," t, fmt), cell("ours," t, fmt),
    cell("agent," t, fmt), cell("relay," t, fmt), ratio(t, "wggo", "ours"), ratio(t, "ours", "agent")
}
{
  round = $1; kind = $2; test = $3
  if (test == "ping_ms" || test == "rss_kib" || test == "idle_rss_kib") { add(kind "," test, $4); next }
  if (!(test in seen)) { seen[test] = 1; tests[++ntests] = test }
  add(kind "," test, $4)
  bytes[kind "," round] += $5; cpu[kind "," round] += $6; drops[kind "," round] += $7
  kinds[kind] = 1
}
END {
  for (k in kinds) for (r = 1; r <= rounds; r++) if ((k "," r) in bytes) {
    if (k != "veth" && bytes[k "," r] > 0) add(k ",cpu_per_gb", cpu[k "," r] / (bytes[k "," r] / 1e9))
    add(k ",drops", drops[k "," r])
  }
  printf "\nTunnel benchmark: medians of %d rounds, %d s per iperf3 run (ab = A sends to B, ba = B sends to A)\n\n", rounds, duration
  printf "%-24s %9s %9s %9s %9s %9s %10s %10s\n", "", "veth", "wg-go", "wgdev", "agent", "relayed", "wgdev/wggo", "agent/wgdev"
  for (i = 1; i <= ntests; i++) row(tests[i] " Gbit/s", tests[i], "%.2f")
  row("ping RTT ms (idle)", "ping_ms", "%.3f")
  row("CPU s per GB", "cpu_per_gb", "%.2f")
  row("UDP RcvbufErrors/round", "drops", "%d")
  printf "%-24s %9s %9s %9s %9s %9s\n", "peak RSS MiB (per end)", "-", mib("wggo,rss_kib"), mib("ours,rss_kib"), mib("agent,rss_kib"), mib("relay,rss_kib")
  if (idle > 0) printf "%-24s %9s %9s %9s\n", "RSS MiB, " idle " idle peers", "-", mib("wggo,idle_rss_kib"), mib("ours,idle_rss_kib")
}' "$RESULTS"
