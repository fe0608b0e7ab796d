// Proleptic Gregorian calendar arithmetic on day counts since 1970-01-01, exact for every year
// a 64-bit day count can reach (year 1, year 0 and negative years included).
// Private to src/base. Pure functions: thread-safe.
#pragma once

#include <cstdint>

namespace atera::civil {

inline constexpr int64_t kSecondsPerDay = 86400;
// 400 Gregorian years: a whole number of days and of weeks, so the calendar repeats.
inline constexpr int64_t kDaysPer400Years = 146097;

// Floor division and the matching non-negative remainder (C++ division truncates to zero).
constexpr int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
constexpr int64_t floorMod(int64_t a, int64_t b) { return a - floorDiv(a, b) * b; }

// Days from 1970-01-01 to y-m-d (month 1-12, day 1-31). Howard Hinnant's days_from_civil,
// shifted so that the year starts in March and the leap day comes last.
constexpr int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;                                    // [0, 399]
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  return era * kDaysPer400Years + doe - 719468;
}

struct CivilDate {
  int64_t year;
  int month;  // 1-12
  int day;    // 1-31
};

// The inverse of daysFromCivil (Howard Hinnant's civil_from_days). `days` must leave room for
// the 719468-day shift, which every day count derived from 64-bit seconds does.
constexpr CivilDate civilFromDays(int64_t days) {
  days += 719468;
  const int64_t era = floorDiv(days, kDaysPer400Years);
  const int64_t doe = days - era * kDaysPer400Years;                          // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

constexpr bool isLeapYear(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// Day of the week of a day count, 0 = Sunday (1970-01-01 was a Thursday).
constexpr int weekday(int64_t days) { return static_cast<int>(floorMod(days + 4, 7)); }

}  // namespace atera::civil
