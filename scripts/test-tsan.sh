#!/usr/bin/env bash
# Builds the tree with ThreadSanitizer and runs the unit tests (those that
# need no root and no network namespaces). A reported race fails the test
# that hit it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
source scripts/common.sh
BUILD_DIR="${BUILD_DIR:-build-tsan}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DKAVRI_WERROR="$KAVRI_WERROR" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O1 -DKAVRI_TSAN=ON
cmake --build "$BUILD_DIR"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
# Left out: tests that only push tens of megabytes through one thread (the
# diagnostic report's 48 MiB limit); instrumented, they take minutes and
# show no more than the other passes do.
# The exit status is ctest's; the tests that skipped themselves are named
# after it.
run_ctest "$BUILD_DIR" -LE root -E '^ClientTest\.DiagResultsOverTheLimitAreClampedBeforeSending$' "$@"
