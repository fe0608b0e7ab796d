// Reading the time members of the upstream records: an RFC 3339 date-time with a zone
// designator, taken from the raw bytes of a JSON string.
//
// Thread-safe: no state is shared between calls.
#pragma once

#include <string_view>

#include "base/instant.h"
#include "base/zone.h"

namespace atera {

// Reads `s` as YYYY-MM-DD "T" h[h]:MM:SS [("." | ",") digits] ("Z" | ("+" | "-") HH:MM),
// nothing before or after it. On success sets *out and returns true: the instant is the wall
// time minus the written offset; its zone is UTC (null) for "Z", `localZone` (when given) when
// that zone has exactly the written offset at that instant, else an unnamed fixed zone with
// that offset.
// Returns false and leaves *out alone for any other text (no zone, lower-case t or z, second
// 60, a day past the month's end, trailing bytes, ...).
bool parseRfc3339(std::string_view s, const ZonePtr& localZone, Instant* out);

// True when parseRfc3339 would read `s`; builds no zone and allocates nothing.
bool isRfc3339(std::string_view s);

}  // namespace atera
