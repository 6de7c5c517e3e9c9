#!/usr/bin/env bash
# Runs clang-tidy 16 (.clang-tidy at the root) in parallel over the compile
# database and fails on any finding.
#
#   bash scripts/tidy.sh                 every source in the compile database
#   bash scripts/tidy.sh --changed [REV] the sources changed against REV
#                                        (default HEAD^), and those that
#                                        include a changed header
#   bash scripts/tidy.sh FILE...         the named sources
#
# TIDY_JOBS sets the parallelism (default: nproc); TIDY_BUILD_DIR the folder
# of the compile database (default build-tidy; configured here, not built).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
TIDY="${CLANG_TIDY:-clang-tidy-16}"
BUILD_DIR="${TIDY_BUILD_DIR:-build-tidy}"
JOBS="${TIDY_JOBS:-$(nproc)}"
if ! command -v "$TIDY" >/dev/null; then
  echo "tidy: $TIDY not found (bash scripts/install-deps.sh installs it)" >&2
  exit 2
fi

# The compile database only; nothing is built. It holds g++'s command lines:
# clang 16 spells C++23 as c++2b and, with libstdc++ 12, needs the concepts
# feature macro raised before <expected> is declared (as scripts/fuzz.sh;
# undefined first, since a redefinition is itself a finding).
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
mapfile -t known < <(sed -n 's/^ *"file": "\(.*\)",\?$/\1/p' "$BUILD_DIR/compile_commands.json" | sed "s|^$PWD/||" | sort -u)

files=()
if [ "${1:-}" = "--changed" ]; then
  rev="${2:-HEAD^}"
  if ! git rev-parse -q --verify "$rev^{commit}" >/dev/null; then
    echo "tidy: no commit $rev to compare with" >&2
    exit 2
  fi
  mapfile -t changed < <(git diff --name-only --diff-filter=d "$rev" -- '*.cc' '*.h')
  want=()
  for f in "${changed[@]}"; do
    case "$f" in
      *.cc) want+=("$f") ;;
      # A header is checked through every source that includes it.
      *.h) mapfile -t -O "${#want[@]}" want < <(printf '%s\n' "${known[@]}" | xargs -r grep -lF "#include \"$f\"" --) ;;
    esac
  done
  mapfile -t files < <(printf '%s\n' "${want[@]}" | sort -u | grep -Fxf <(printf '%s\n' "${known[@]}") || true)
elif [ "$#" -gt 0 ]; then
  files=("$@")
else
  files=("${known[@]}")
fi
if [ "${#files[@]}" -eq 0 ]; then
  echo "tidy: no sources to check"
  exit 0
fi

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
start=$SECONDS
# One clang-tidy a file; a file's report is kept only when it fails.
export TIDY BUILD_DIR TIDY_OUT="$out"
printf '%s\0' "${files[@]}" | xargs -0 -P "$JOBS" -n 1 bash -c '
  log="$TIDY_OUT/$(printf %s "$1" | tr / _).log"
  if "$TIDY" -p "$BUILD_DIR" --quiet --extra-arg=-std=c++2b --extra-arg=-U__cpp_concepts \
    --extra-arg=-D__cpp_concepts=202002L "$1" >"$log" 2>&1; then
    rm -f "$log"
  else
    echo "$1" >>"$TIDY_OUT/failed"
  fi
' tidy
elapsed=$((SECONDS - start))
if [ -s "$out/failed" ]; then
  sort "$out/failed" | while read -r f; do
    echo "== $f"
    grep -v '^[0-9]* warnings\? \(and [0-9]* errors\? \)\?generated\.$' "$out/$(printf %s "$f" | tr / _).log" || true
  done
  echo "tidy: $(wc -l <"$out/failed") of ${#files[@]} file(s) have findings (${elapsed}s)" >&2
  exit 1
fi
echo "tidy: ${#files[@]} files clean (${elapsed}s)"
