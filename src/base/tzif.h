// The POSIX TZ rule that ends a TZif file ("CET-1CEST,M3.5.0,M10.5.0/3"), which gives the
// offset for every instant after the file's last transition. Private to src/base.
// Rules are immutable values once parsed: thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/zone.h"

namespace atera::tzif {

// The day (and local time of day) on which daylight time starts or ends each year.
struct RuleDate {
  enum class Kind {
    kJulian,        // "Jn": day n of 1-365, 29 February never counted
    kDayOfYear,     // "n": day n of 0-365, 29 February counted
    kMonthWeekDay,  // "Mm.w.d": day d (0 = Sunday) of week w (5 = last) of month m
  };
  Kind kind = Kind::kMonthWeekDay;
  int day = 0;              // n, or d for kMonthWeekDay
  int week = 0;             // w
  int month = 0;            // m
  int32_t time = 2 * 3600;  // seconds after local midnight; -167h to +167h
};

struct PosixRule {
  std::string std_abbrev;
  int32_t std_offset = 0;  // seconds east of UTC (the TZ string writes west as positive)
  bool has_dst = false;
  std::string dst_abbrev;
  int32_t dst_offset = 0;
  RuleDate start;  // given in standard time
  RuleDate end;    // given in daylight time
};

// Parses `s`, a POSIX TZ string with the extensions of TZif version 3 (transition times from
// -167 to 167 hours). A daylight name without dates takes the rule ",M3.2.0,M11.1.0".
// Returns false, leaving *out unspecified, for text that is not such a string.
bool parsePosixRule(std::string_view s, PosixRule* out);

// The offset that `rule` gives at `unixSeconds`; any 64-bit value is accepted. The
// abbreviation points into `rule`.
ZoneOffset lookupPosixRule(const PosixRule& rule, int64_t unixSeconds);

}  // namespace atera::tzif
