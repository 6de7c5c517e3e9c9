# Sourced by the build scripts after `cd` to the repository root.
# Cache hits across checkouts in other folders.
export CCACHE_BASEDIR="$PWD"
# Warnings are errors in CI; KAVRI_WERROR=ON|OFF chooses elsewhere.
if [ -z "${KAVRI_WERROR:-}" ]; then
  if [ "${CI:-}" = "true" ]; then KAVRI_WERROR=ON; else KAVRI_WERROR=OFF; fi
fi
