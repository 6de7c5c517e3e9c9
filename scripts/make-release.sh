#!/usr/bin/env bash
# Makes the release files that `kavri upgrade` downloads, from a build of
# this tree stamped with the given version:
#
#   scripts/make-release.sh [--like BUILD_DIR] VERSION OUT_DIR [RELEASE_BUILD_DIR]
#
# VERSION is three numbers (1.2.3). OUT_DIR/v1.2.3/ receives
# agent-linux-amd64, kavri-linux-amd64, uninstall-linux.sh and release.json
# (version, release time, each file's SHA-256 and size), and OUT_DIR/latest
# names the release: the layout of the dev server's release directory.
# RELEASE_BUILD_DIR is configured with KAVRI_RELEASE_VERSION; by default
# build-release-VERSION, a Release build.
# --like BUILD_DIR takes the build type, flags and options of an existing
# build instead of a Release build, and builds beside it (BUILD_DIR-release
# by default): compiler-cache hits against that build make it quick.
set -euo pipefail
cd "$(dirname "$0")/.."
usage() { sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
like=""
if [ "${1:-}" = "--like" ]; then
  [ $# -ge 2 ] || usage
  like="${2%/}"
  shift 2
fi
[ $# -ge 2 ] || usage
numbers="$1"
out="$2"
[[ "$numbers" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "make-release.sh: VERSION must be like 1.2.3: $numbers" >&2; exit 2; }
version="v$numbers"

source scripts/common.sh
config=(-G Ninja -DKAVRI_RELEASE_VERSION="$numbers")
if [ -n "$like" ]; then
  cache="$like/CMakeCache.txt"
  [ -f "$cache" ] || { echo "make-release.sh: $like is not a configured build (no CMakeCache.txt)" >&2; exit 2; }
  build="${3:-$like-release}"
  # The settings that decide how objects are compiled, as that build has
  # them, so the compiler cache serves every object but the version's.
  for name in CMAKE_BUILD_TYPE CMAKE_C_COMPILER CMAKE_CXX_COMPILER CMAKE_C_FLAGS CMAKE_CXX_FLAGS \
    CMAKE_C_FLAGS_DEBUG CMAKE_CXX_FLAGS_DEBUG CMAKE_C_FLAGS_RELEASE CMAKE_CXX_FLAGS_RELEASE \
    CMAKE_C_FLAGS_RELWITHDEBINFO CMAKE_CXX_FLAGS_RELWITHDEBINFO KAVRI_WERROR KAVRI_SANITIZE KAVRI_TSAN; do
    line=$(grep -m1 "^$name:" "$cache" || true)
    [ -n "$line" ] && config+=("-D$name=${line#*=}")
  done
else
  build="${3:-build-release-$numbers}"
  config+=(-DCMAKE_BUILD_TYPE=Release -DKAVRI_WERROR="$KAVRI_WERROR")
fi

mkdir -p "$build"
# One build at a time in a build directory.
exec 9>"$build/.make-release.lock"
flock 9
cmake -S . -B "$build" "${config[@]}" >/dev/null
cmake --build "$build" --target kavri-agent kavri
stamped=$("$build/cmd/cli/kavri" version 2>/dev/null | head -1 || true)
case "$stamped" in *"$version"*) ;; *) echo "make-release.sh: the build says \"$stamped\", not $version" >&2; exit 1 ;; esac

dir="$out/$version"
mkdir -p "$dir"
install -m 0755 "$build/cmd/agent/kavri-agent" "$dir/agent-linux-amd64"
install -m 0755 "$build/cmd/cli/kavri" "$dir/kavri-linux-amd64"
install -m 0755 deploy/agent/uninstall-linux.sh "$dir/uninstall-linux.sh"
{
  printf '{"version":"%s","released_at":"%s","files":{' "$version" "$(date -u +%Y-%m-%dT%H:%M:%SZ)"
  sep=""
  for f in agent-linux-amd64 kavri-linux-amd64 uninstall-linux.sh; do
    printf '%s"%s":{"sha256":"%s","size":%s}' "$sep" "$f" "$(sha256sum "$dir/$f" | cut -d' ' -f1)" \
      "$(stat -c %s "$dir/$f")"
    sep=","
  done
  printf '}}\n'
} >"$dir/release.json"
echo "$version" >"$out/latest"
echo "release $version in $dir"
