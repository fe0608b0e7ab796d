/*
 * Renders an instant as text in one pass: the zone gives the offset in force at that second, the
 * offset is added, and the local second count is split into a civil date and a time of day. Each
 * piece is appended to the caller's string; formatInstant runs the same path on a fresh one.
 */
#include "base/instant.h"

#include <cstdint>

#include "base/civil.h"

namespace atera {
namespace {

void appendPadded(std::string& out, uint64_t value, int width) {
  // A 64-bit value has at most 20 decimal digits, so 24 places suffice; they are produced lowest
  // first and copied out in reverse.
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(digits[--n]);
}

// "+hhmm" / "-hhmm", truncated to whole minutes; the sign follows the truncated value, so an
// offset of a few seconds west still reads +0000.
void appendOffset(std::string& out, int32_t offsetSeconds) {
  int64_t minutes = offsetSeconds / 60;
  out.push_back(minutes < 0 ? '-' : '+');
  if (minutes < 0) minutes = -minutes;
  appendPadded(out, static_cast<uint64_t>(minutes / 60), 2);
  appendPadded(out, static_cast<uint64_t>(minutes % 60), 2);
}

}  // namespace

void appendInstant(std::string& out, const Instant& t) {
  const ZonePtr zone = t.zone ? t.zone : utcZone();
  // Nanoseconds outside 0..999999999 are carried into the seconds rather than printed oddly.
  __int128 seconds = t.unixSeconds;
  int64_t nanos = t.nanos;
  if (nanos < 0 || nanos >= 1000000000) {
    seconds += civil::floorDiv(nanos, 1000000000);
    nanos = civil::floorMod(nanos, 1000000000);
  }
  // The lookup takes 64 bits, so a carry past either end is clamped for it alone; the printed time
  // keeps the full value.
  const int64_t lookupAt = seconds > INT64_MAX   ? INT64_MAX
                           : seconds < INT64_MIN ? INT64_MIN
                                                 : static_cast<int64_t>(seconds);
  const ZoneOffset offset = zone->lookup(lookupAt);

  // 128-bit so that an offset added to an extreme instant cannot overflow.
  const __int128 local = seconds + offset.offset;
  __int128 days = local / civil::kSecondsPerDay;
  // Division truncates toward zero, so a negative remainder means the day is one too high: local
  // -1 gives day 0, corrected to day -1, second 86399.
  if (local % civil::kSecondsPerDay < 0) --days;
  const int64_t secondOfDay = static_cast<int64_t>(local - days * civil::kSecondsPerDay);
  const civil::CivilDate date = civil::civilFromDays(static_cast<int64_t>(days));

  if (date.year < 0) out.push_back('-');
  appendPadded(
      out, date.year < 0 ? 0 - static_cast<uint64_t>(date.year) : static_cast<uint64_t>(date.year),
      4);
  out.push_back('-');
  appendPadded(out, static_cast<uint64_t>(date.month), 2);
  out.push_back('-');
  appendPadded(out, static_cast<uint64_t>(date.day), 2);
  out.push_back(' ');
  appendPadded(out, static_cast<uint64_t>(secondOfDay / 3600), 2);
  out.push_back(':');
  appendPadded(out, static_cast<uint64_t>(secondOfDay / 60 % 60), 2);
  out.push_back(':');
  appendPadded(out, static_cast<uint64_t>(secondOfDay % 60), 2);
  if (nanos != 0) {
    int64_t fraction = nanos;
    int width = 9;
    // Ends because nanos is not zero here. 5000000 becomes 5 with width 3, printed as .005.
    while (fraction % 10 == 0) {
      fraction /= 10;
      --width;
    }
    out.push_back('.');
    appendPadded(out, static_cast<uint64_t>(fraction), width);
  }
  out.push_back(' ');
  appendOffset(out, offset.offset);
  out.push_back(' ');
  if (offset.abbrev.empty()) {
    appendOffset(out, offset.offset);
  } else {
    out.append(offset.abbrev);
  }
}

std::string formatInstant(const Instant& t) {
  std::string out;
  out.reserve(40);
  appendInstant(out, t);
  return out;
}

}  // namespace atera
