#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test.
# The test build is optimised lightly and without debug information, which
# halves compile time; assertions stay on.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
source scripts/common.sh
BUILD_DIR="${BUILD_DIR:-build-test}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DKAVRI_WERROR="$KAVRI_WERROR" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O1
cmake --build "$BUILD_DIR"
# The exit status is ctest's. Tests that cannot run here (no root, a tool or
# a kernel feature missing) skip themselves; the summary after ctest's says
# how many and why.
run_ctest "$BUILD_DIR" "$@"
