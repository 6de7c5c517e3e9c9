#!/usr/bin/env bash
# A large peer list through a Release agent, on a quiet host and beside
# busy loops: the end-to-end run BigListE2eTest.DISABLED_BenchFigures
# (tests/e2e/biglist_e2e_test.cc) in network namespaces against the dev
# coordination server, once per load level. See bench/README.md.
#
#   sudo bench/biglist_bench.sh
#   sudo AGENT=/path/to/other/kavri-agent LOADS="4" bench/biglist_bench.sh
#
# BUSY=1 runs BigListE2eTest.DISABLED_BusyHostFigures instead: the agent at
# nice 19 beside 8 busy loops, an exit node in use and forward-NAT on, a
# 20,000-entry list, small endpoint changes, a flap between 20,000 and 4
# entries for FLAP seconds, then SIGTERM during a large apply; it fails on
# a lasting wedge or anything left behind at exit.
#
#   sudo BUSY=1 bench/biglist_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BIGLIST_BUILD_DIR:-build-bbench}
E2E=${E2E:-}
AGENT=${AGENT:-}
LOADS=${LOADS:-"0 4"}
ROUNDS=${ROUNDS:-2}
FLAP=${FLAP:-120}
IDLE=${IDLE:-180}
WINDOW=${WINDOW:-115}
GDB=${GDB:-0}
KEEP_RESULTS=${KEEP_RESULTS:-}
BUSY=${BUSY:-}

if [ "$(id -u)" != 0 ]; then
  echo "biglist_bench: needs root (network namespaces)" >&2
  exit 1
fi

if [ -z "$E2E" ]; then
  # shellcheck source=/dev/null
  source scripts/common.sh
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD_DIR" -j4 --target kavri_e2e_test >/dev/null
  E2E=$BUILD_DIR/tests/e2e/kavri_e2e_test
fi

loops=()
raw=$(mktemp /tmp/biglist_bench.XXXXXX)
stop_loops() {
  local p
  for p in "${loops[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${loops[@]}"; do wait "$p" 2>/dev/null || true; done
  loops=()
}
cleanup() {
  stop_loops
  rm -f "$raw.level"
  if [ -n "$KEEP_RESULTS" ]; then mv "$raw" "$KEEP_RESULTS"; else rm -f "$raw"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "agent: ${AGENT:-the one built with $E2E}"
if [ -n "$BUSY" ]; then
  for ((i = 0; i < 8; i++)); do
    (while :; do :; done) &
    loops+=("$!")
  done
  echo "== busy host: 8 busy loops, the agent at nice 19 (load average at start: $(cut -d' ' -f1-3 /proc/loadavg))"
  # The system DNS: a stand-in resolvectl, first on the agents' PATH, that
  # notes each call with its time.
  standin=$(mktemp -d /tmp/biglist_dns.XXXXXX)
  printf '#!/bin/sh\necho "$(date +%%s.%%N) $*" >>%s/calls\nexit 0\n' "$standin" >"$standin/resolvectl"
  chmod 755 "$standin/resolvectl"
  status=0
  PATH="$standin:$PATH" KAVRI_BIGLIST_DNS_LOG=$standin/calls KAVRI_E2E_AGENT=$AGENT KAVRI_BIGLIST_FLAP=$FLAP \
    "$E2E" --gtest_also_run_disabled_tests --gtest_filter='BigListE2eTest.DISABLED_BusyHostFigures' >"$raw.level" 2>&1 ||
    status=$?
  rm -rf "$standin"
  grep '^BENCH' "$raw.level" | sed 's/^BENCH //' || true
  cat "$raw.level" >>"$raw"
  rm -f "$raw.level"
  echo "(load average at end: $(cut -d' ' -f1-3 /proc/loadavg))"
  stop_loops
  if [ "$status" != 0 ]; then
    echo "biglist_bench: the busy-host run failed (status $status); the run's output: ${KEEP_RESULTS:-set KEEP_RESULTS=file to keep it}" >&2
  fi
  exit "$status"
fi
for n in $LOADS; do
  for ((i = 0; i < n; i++)); do
    (while :; do :; done) &
    loops+=("$!")
  done
  echo "== $n busy loops (load average at start: $(cut -d' ' -f1-3 /proc/loadavg))"
  status=0
  KAVRI_E2E_AGENT=$AGENT KAVRI_BIGLIST_ROUNDS=$ROUNDS KAVRI_BIGLIST_FLAP=$FLAP KAVRI_BIGLIST_IDLE=$IDLE KAVRI_BIGLIST_WINDOW=$WINDOW KAVRI_BIGLIST_GDB=$GDB \
    "$E2E" --gtest_also_run_disabled_tests --gtest_filter='BigListE2eTest.DISABLED_BenchFigures' >"$raw.level" 2>&1 ||
    status=$?
  grep '^BENCH' "$raw.level" | sed 's/^BENCH //' || true
  { echo "== $n busy loops"; cat "$raw.level"; } >>"$raw"
  rm -f "$raw.level"
  echo "(load average at end: $(cut -d' ' -f1-3 /proc/loadavg))"
  stop_loops
  if [ "$status" != 0 ]; then
    echo "biglist_bench: the run failed (status $status)" >&2
    exit "$status"
  fi
done
