#!/usr/bin/env bash
# Says how many tests of the last ctest run in BUILD_DIR skipped themselves
# and why: the first line of each test's skip message, with the tests that
# gave it. Reads ctest's own log, so it needs no change to the tests; prints
# nothing when no test was skipped.
#   bash scripts/skipped-tests.sh BUILD_DIR
set -euo pipefail
export LC_ALL=C
log="${1:?usage: skipped-tests.sh BUILD_DIR}/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0
# Per test block of the log: its name from "N/M Test: NAME", the line after
# GoogleTest's "FILE:LINE: Skipped" as the reason, and ctest's verdict that
# the test was skipped (a test that failed and then skipped stays failed).
# A test run more than once counts once.
awk '
  /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); reason = ""; next_is_reason = 0; next }
  next_is_reason {
    next_is_reason = 0
    reason = ($0 == "" || index($0, "[  SKIPPED ]") == 1) ? "no reason given" : $0
    next
  }
  reason == "" && /:[0-9]+: Skipped$/ { next_is_reason = 1; next }
  /^Skip regular expression found in output/ && !(name in seen) {
    seen[name] = 1
    printf "%s\t%s\n", (reason == "" ? "no reason given" : reason), name
  }
' "$log" | sort -t "$(printf '\t')" -k1,1 -k2,2 | awk -F '\t' '
  { reasons[NR] = $1; names[NR] = $2; count[$1]++ }
  END {
    if (NR == 0) exit
    printf "%d test%s skipped:\n", NR, NR == 1 ? "" : "s"
    for (i = 1; i <= NR; i++) {
      if (reasons[i] != reasons[i - 1]) printf "  %d: %s\n", count[reasons[i]], reasons[i]
      printf "      %s\n", names[i]
    }
  }'
