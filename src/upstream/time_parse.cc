// Hand-written rather than strptime or std::chrono::parse: the accepted shape (one-digit hour,
// comma fraction, strict ranges, no locale) is narrower and different from both.
#include "upstream/time_parse.h"

#include <cstdint>

#include "base/zone.h"

namespace atera {
namespace {

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `width` digits at s[*i].
bool digits(std::string_view s, std::size_t* i, int width, int* value) {
  if (*i + width > s.size()) return false;
  int v = 0;
  for (int k = 0; k < width; ++k) {
    char c = s[*i + k];
    if (!isDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  *i += width;
  *value = v;
  return true;
}

bool expect(std::string_view s, std::size_t* i, char c) {
  if (*i >= s.size() || s[*i] != c) return false;
  ++*i;
  return true;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// What one RFC 3339 text says, before a zone is chosen for it.
struct Reading {
  int64_t unixSeconds = 0;
  int32_t nanos = 0;
  int32_t offset = 0;    // seconds east of UTC, as written
  bool numeric = false;  // the offset was written as digits rather than "Z"
};

bool readRfc3339(std::string_view s, Reading* out) {
  std::size_t i = 0;
  int year, month, day, hour, minute, second;
  if (!digits(s, &i, 4, &year) || !expect(s, &i, '-') || !digits(s, &i, 2, &month) ||
      !expect(s, &i, '-') || !digits(s, &i, 2, &day)) {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return false;
  if (!expect(s, &i, 'T')) return false;

  // The hour may have one digit or two.
  if (!digits(s, &i, 1, &hour)) return false;
  if (i < s.size() && isDigit(s[i])) hour = hour * 10 + (s[i++] - '0');
  if (hour > 23) return false;
  if (!expect(s, &i, ':') || !digits(s, &i, 2, &minute) || minute > 59) return false;
  if (!expect(s, &i, ':') || !digits(s, &i, 2, &second) || second > 59) return false;

  int32_t nanos = 0;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    ++i;
    const std::size_t start = i;
    int scale = 100000000;
    while (i < s.size() && isDigit(s[i])) {
      // Nanoseconds need nine digits; further ones are accepted and dropped (truncated, not
      // rounded). How a longer fraction is read is our own choice.
      if (scale > 0) {
        nanos += (s[i] - '0') * scale;
        scale /= 10;
      }
      ++i;
    }
    if (i == start) return false;
  }

  if (i >= s.size()) return false;
  int32_t offset = 0;
  bool numeric = false;
  if (s[i] == 'Z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    const int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!digits(s, &i, 2, &oh) || !expect(s, &i, ':') || !digits(s, &i, 2, &om)) return false;
    // RFC 3339 offsets: hours 00 to 23, minutes 00 to 59.
    if (oh > 23 || om > 59) return false;
    offset = sign * (oh * 3600 + om * 60);
    numeric = true;
  } else {
    return false;
  }
  if (i != s.size()) return false;

  const int64_t wall = daysFromCivil(year, month, day) * 86400 + int64_t{hour} * 3600 +
                       int64_t{minute} * 60 + second;
  out->unixSeconds = wall - offset;
  out->nanos = nanos;
  out->offset = offset;
  out->numeric = numeric;
  return true;
}

}  // namespace

bool parseRfc3339(std::string_view s, const ZonePtr& localZone, Instant* out) {
  Reading r;
  if (!readRfc3339(s, &r)) return false;
  Instant t;
  t.unixSeconds = r.unixSeconds;
  t.nanos = r.nanos;
  if (r.numeric) {
    if (localZone && localZone->lookup(t.unixSeconds).offset == r.offset) {
      t.zone = localZone;
    } else {
      t.zone = fixedZone("", r.offset);
    }
  }
  *out = std::move(t);
  return true;
}

bool isRfc3339(std::string_view s) {
  Reading r;
  return readRfc3339(s, &r);
}

}  // namespace atera
