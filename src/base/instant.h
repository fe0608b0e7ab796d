// A point in time to the nanosecond, together with the zone in which it is shown.
//
// A plain value: not thread-safe while written, and read from any number of threads after (the
// zone it shares is immutable).
#pragma once

#include <cstdint>
#include <string>

#include "base/zone.h"

namespace atera {

// Unix seconds of 0001-01-01 00:00:00 UTC, the zero instant.
inline constexpr int64_t kZeroInstantUnix = -62135596800;

struct Instant {
  int64_t unixSeconds = kZeroInstantUnix;
  int32_t nanos = 0;  // 0 to 999,999,999
  ZonePtr zone;       // null means UTC
};

// Text form: "2021-07-14 09:05:00.25 +0200 CEST". The fraction only when non-zero, with its
// trailing zeros removed; the offset in whole minutes; the zone's abbreviation at that instant,
// or the offset again when the zone has none. The zero instant reads
// "0001-01-01 00:00:00 +0000 UTC".
std::string formatInstant(const Instant& t);
void appendInstant(std::string& out, const Instant& t);

// True for the zero instant (0001-01-01 00:00:00 UTC), which stands for a time that was absent
// or unreadable; the zone plays no part.
inline bool isZeroInstant(const Instant& t) {
  return t.unixSeconds == kZeroInstantUnix && t.nanos == 0;
}

// Seconds since the Unix epoch with the fraction of a second, the zone playing no part: a
// Prometheus sample value. A double holds about 16 significant digits, so today's instants
// keep their fraction to a few hundred nanoseconds.
inline double unixSecondsOf(const Instant& t) {
  return static_cast<double>(t.unixSeconds) + static_cast<double>(t.nanos) / 1e9;
}

// The same instant shown in `zone` (null means UTC).
inline Instant inZone(Instant t, ZonePtr zone) {
  t.zone = std::move(zone);
  return t;
}

}  // namespace atera
