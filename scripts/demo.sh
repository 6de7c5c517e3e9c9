#!/usr/bin/env bash
# Installs what is needed, builds both programs and shows that they start.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Cache hits across checkouts in other folders.
export CCACHE_BASEDIR="$PWD"
BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja
cmake --build "$BUILD_DIR" --target kavri-agent kavri
"$BUILD_DIR/cmd/agent/kavri-agent" --version
"$BUILD_DIR/cmd/cli/kavri" version
