// Duration text in the one form used by every log line, error, flag usage
// and event: "0s", "250ms", "1.5µs", "1m0s", "1h4m0s", "-1.5s".
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace kavri::base {

// The text of d: one unit below a second (ns, µs with U+00B5, ms),
// otherwise [Hh][Mm]S[.frac]s with trailing fraction zeros dropped.
std::string FormatDuration(Duration d);

// d rounded to the nearest multiple of m, halves away from zero; saturates
// at the int64 limits. m <= 0 returns d unchanged.
Duration Round(Duration d, Duration m);
// d cut toward zero to a multiple of m. m <= 0 returns d unchanged.
Duration Truncate(Duration d, Duration m);

// Parses "1m30s", "1.5h", ".5s", "-1.5s", "500us", "500µs", "0".
// Errors read `time: invalid duration "x"`, `time: missing unit in duration
// "1"` or `time: unknown unit "d" in duration "1d"`.
Result<Duration> ParseDuration(std::string_view s);

}  // namespace kavri::base
