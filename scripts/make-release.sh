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
# by default): compiler-cache hits against that build make it quick. The
# cache keys objects by parts of the environment too (the locale variables
# LANG, LC_ALL, LC_CTYPE and LC_MESSAGES, and CCACHE_BASEDIR, which this
# script then leaves as the caller has it): call it in the environment that
# build was made in.
# Relative paths are taken from the directory the script is called from.
# Build jobs: CMAKE_BUILD_PARALLEL_LEVEL, else the -j of a calling make
# (MAKEFLAGS), else one per processor.
set -euo pipefail
usage() { sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
# An absolute form of a path given relative to the caller's directory.
absolute() { case "$1" in /*) printf '%s\n' "$1" ;; *) printf '%s\n' "$PWD/$1" ;; esac; }
like=""
if [ "${1:-}" = "--like" ]; then
  [ $# -ge 2 ] || usage
  like="$(absolute "${2%/}")"
  shift 2
fi
[ $# -ge 2 ] || usage
numbers="$1"
out="$(absolute "$2")"
build_arg="${3:+$(absolute "$3")}"
[[ "$numbers" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "make-release.sh: VERSION must be like 1.2.3: $numbers" >&2; exit 2; }
version="v$numbers"

cd "$(dirname "$0")/.."
caller_basedir="${CCACHE_BASEDIR-}"
caller_has_basedir="${CCACHE_BASEDIR+set}"
source scripts/common.sh
if [ -n "$like" ]; then
  if [ -n "$caller_has_basedir" ]; then export CCACHE_BASEDIR="$caller_basedir"; else unset CCACHE_BASEDIR; fi
fi
config=(-G Ninja -DKAVRI_RELEASE_VERSION="$numbers")
if [ -n "$like" ]; then
  cache="$like/CMakeCache.txt"
  [ -f "$cache" ] || { echo "make-release.sh: $like is not a configured build (no CMakeCache.txt)" >&2; exit 2; }
  build="${build_arg:-$like-release}"
  # The settings that decide how objects are compiled, as that build has
  # them, so the compiler cache serves every object but the version's.
  for name in CMAKE_BUILD_TYPE CMAKE_C_COMPILER CMAKE_CXX_COMPILER CMAKE_C_FLAGS CMAKE_CXX_FLAGS \
    CMAKE_C_FLAGS_DEBUG CMAKE_CXX_FLAGS_DEBUG CMAKE_C_FLAGS_RELEASE CMAKE_CXX_FLAGS_RELEASE \
    CMAKE_C_FLAGS_RELWITHDEBINFO CMAKE_CXX_FLAGS_RELWITHDEBINFO KAVRI_WERROR KAVRI_SANITIZE KAVRI_TSAN; do
    line=$(grep -m1 "^$name:" "$cache" || true)
    [ -n "$line" ] && config+=("-D$name=${line#*=}")
  done
else
  build="${build_arg:-$PWD/build-release-$numbers}"
  config+=(-DCMAKE_BUILD_TYPE=Release -DKAVRI_WERROR="$KAVRI_WERROR")
fi

jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-}"
if [ -z "$jobs" ] && [[ " ${MAKEFLAGS:-} " =~ \ (-j|--jobs=)([0-9]+)\  ]]; then jobs="${BASH_REMATCH[2]}"; fi
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || jobs="$(nproc)"

mkdir -p "$build"
# One build at a time in a build directory.
exec 9>"$build/.make-release.lock"
flock 9
cmake -S . -B "$build" "${config[@]}" >/dev/null
cmake --build "$build" --parallel "$jobs" --target kavri-agent kavri
# "kavri (cli): v1.2.3 (commit ..., built ...)": the version word must be
# the release's, whole.
stamped=$("$build/cmd/cli/kavri" version 2>/dev/null | head -1 || true)
read -r _ _ word _ <<<"$stamped" || true
[ "${word:-}" = "$version" ] || { echo "make-release.sh: the build says \"$stamped\", not $version" >&2; exit 1; }

# Every file lands under a temporary name and is renamed into place, so
# that a server reading the directory meanwhile never serves half of one.
dir="$out/$version"
mkdir -p "$dir"
put() { # put MODE SOURCE NAME
  install -m "$1" "$2" "$dir/.$3.tmp"
  mv -f "$dir/.$3.tmp" "$dir/$3"
}
put 0755 "$build/cmd/agent/kavri-agent" agent-linux-amd64
put 0755 "$build/cmd/cli/kavri" kavri-linux-amd64
put 0755 deploy/agent/uninstall-linux.sh uninstall-linux.sh
{
  printf '{"version":"%s","released_at":"%s","files":{' "$version" "$(date -u +%Y-%m-%dT%H:%M:%SZ)"
  sep=""
  for f in agent-linux-amd64 kavri-linux-amd64 uninstall-linux.sh; do
    printf '%s"%s":{"sha256":"%s","size":%s}' "$sep" "$f" "$(sha256sum "$dir/$f" | cut -d' ' -f1)" \
      "$(stat -c %s "$dir/$f")"
    sep=","
  done
  printf '}}\n'
} >"$dir/.release.json.tmp"
chmod 0644 "$dir/.release.json.tmp"
mv -f "$dir/.release.json.tmp" "$dir/release.json"
echo "$version" >"$out/.latest.tmp"
chmod 0644 "$out/.latest.tmp"
mv -f "$out/.latest.tmp" "$out/latest"
echo "release $version in $dir"
