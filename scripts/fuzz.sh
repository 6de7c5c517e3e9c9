#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time
# (FUZZ_SECONDS, default 20). Debian 12's clang with libstdc++ 12 needs the
# concepts feature macro raised before <expected> is usable.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
source scripts/common.sh
BUILD_DIR="${BUILD_DIR:-build-fuzz}"
SECONDS_EACH="${FUZZ_SECONDS:-20}"
# Leaks inside libldns itself are not ours to mend (see the file).
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan-suppressions.txt ${LSAN_OPTIONS:-}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DKAVRI_WERROR="$KAVRI_WERROR" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_CXX_FLAGS="-Wno-macro-redefined -D__cpp_concepts=202002L" -DKAVRI_FUZZ=ON
mapfile -t targets < <(cmake --build "$BUILD_DIR" --target help | sed -n 's/^\(kavri_[a-z_]*_fuzz\): .*/\1/p')
if [ "${#targets[@]}" -eq 0 ]; then echo "no fuzz targets"; exit 0; fi
cmake --build "$BUILD_DIR" --target "${targets[@]}"
for t in "${targets[@]}"; do
  bin=$(find "$BUILD_DIR" -type f -name "$t" -perm -u+x | head -n1)
  corpus="$(mktemp -d)"
  echo "== $t for ${SECONDS_EACH}s"
  out="$(mktemp)"
  rc=0
  "$bin" -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$corpus/" "$corpus" >"$out" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ]; then
    # A finding: the report and the input that made it, then fail.
    grep -v -e '^#[0-9]' -e 'NEW_FUNC' "$out" | tail -n 60
    for a in "$corpus"/crash-* "$corpus"/leak-* "$corpus"/oom-* "$corpus"/timeout-*; do
      [ -e "$a" ] && { echo "input $(basename "$a"):"; od -c "$a" | head -n 20; }
    done
    rm -rf "$corpus" "$out"
    echo "$t failed (exit $rc)"
    exit "$rc"
  fi
  tail -n 5 "$out"
  rm -rf "$corpus" "$out"
done
