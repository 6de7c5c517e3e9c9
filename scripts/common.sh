# Sourced by the build scripts after `cd` to the repository root.
# Cache hits across checkouts in other folders.
export CCACHE_BASEDIR="$PWD"
# Warnings are errors in CI; KAVRI_WERROR=ON|OFF chooses elsewhere.
if [ -z "${KAVRI_WERROR:-}" ]; then
  if [ "${CI:-}" = "true" ]; then KAVRI_WERROR=ON; else KAVRI_WERROR=OFF; fi
fi

# Runs ctest in the build directory $1 with the further arguments, then
# says which tests skipped themselves and why (scripts/skipped-tests.sh);
# returns ctest's status. The log is removed first so that a run which
# tests nothing (ctest -N) reports no skips of an earlier run.
#   run_ctest BUILD_DIR [CTEST-ARGUMENT...]
run_ctest() {
  local dir="$1" status=0
  shift
  rm -f "$dir/Testing/Temporary/LastTest.log"
  ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" "$@" || status=$?
  bash scripts/skipped-tests.sh "$dir" || echo "$(basename "$0"): the skipped tests could not be counted" >&2
  return "$status"
}
