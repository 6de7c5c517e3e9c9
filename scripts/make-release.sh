#!/usr/bin/env bash
# Makes the release files that `kavri upgrade` downloads, from a build of
# this tree stamped with the given version:
#
#   scripts/make-release.sh VERSION OUT_DIR [BUILD_DIR]
#
# VERSION is three numbers (1.2.3). OUT_DIR/v1.2.3/ receives
# agent-linux-amd64, kavri-linux-amd64, uninstall-linux.sh and release.json,
# the manifest (version, release time, each file's SHA-256 and size), and
# OUT_DIR/latest names the release: the layout of the dev server's release
# directory. BUILD_DIR (default build-release-VERSION) is configured with
# KAVRI_RELEASE_VERSION.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 2 ] || { sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
numbers="$1"
out="$2"
build="${3:-build-release-$numbers}"
[[ "$numbers" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "make-release.sh: VERSION must be like 1.2.3: $numbers" >&2; exit 2; }
version="v$numbers"

source scripts/common.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVRI_WERROR="$KAVRI_WERROR" \
  -DKAVRI_RELEASE_VERSION="$numbers" >/dev/null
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
