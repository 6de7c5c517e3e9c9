#!/usr/bin/env bash
# Builds the tree with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the unit tests (those that need no root and no network namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The sanitizers' instrumentation brings warnings of its own to GCC; CI
# keeps them as warnings here (KAVRI_WERROR=ON makes them errors).
KAVRI_WERROR="${KAVRI_WERROR:-OFF}"
source scripts/common.sh
BUILD_DIR="${BUILD_DIR:-build-asan}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DKAVRI_WERROR="$KAVRI_WERROR" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O1 -DKAVRI_SANITIZE=ON
cmake --build "$BUILD_DIR"
# The exit status is ctest's; the tests that skipped themselves are named
# after it.
run_ctest "$BUILD_DIR" -LE root "$@"
