/*
 * Checks how an instant is printed, shown in another zone and turned into fractional seconds, and
 * how civil dates map to day numbers. An instant is a count of Unix seconds plus nanoseconds that
 * count forward, and its zone affects only how it is shown. Named zones come from the loader, so
 * the expected texts rest on the time zone data it finds. The last test walks the calendar by its
 * own count and compares each day in both directions.
 */
#include "base/instant.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "base/civil.h"

namespace atera {
namespace {

// A failed load is recorded with the zone's name and the loader's error, and the test goes on in
// UTC. It uses EXPECT because a fatal assertion can't stand in a function that returns a value.
ZonePtr mustLoad(const char* name) {
  std::string error;
  ZonePtr zone = ZoneLoader::fromEnvironment().load(name, &error);
  EXPECT_NE(zone, nullptr) << name << ": " << error;
  return zone ? zone : utcZone();
}

// The clock reading uses the exact offset while the printed offset drops the seconds: New York's
// earliest offset is 4:56:02 west, so midnight becomes 19:03:58 and shows as -0456. In the same
// way -30 seconds moves 07:05:00 to 07:04:30 and prints +0000. A fraction loses its trailing
// zeros, so 250000000 nanoseconds gives .25, and a zero fraction prints no point.
TEST(InstantTest, TextForm) {
  const ZonePtr paris = mustLoad("Europe/Paris");
  const ZonePtr newYork = mustLoad("America/New_York");
  const ZonePtr kolkata = mustLoad("Asia/Kolkata");
  const ZonePtr lordHowe = mustLoad("Australia/Lord_Howe");
  // At kMax an offset of 3600 makes seconds plus offset too large for int64_t, yet the wanted text
  // is exactly one hour later, 16:30:07 against 15:30:07. kMin with -3600 is the mirror case.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    Instant t;
    const char* want;
  };
  const Case cases[] = {
      // The zero instant: in UTC (also with no zone at all), and in zones placed by their
      // earliest rule, printed in whole minutes.
      {{kZeroInstantUnix, 0, nullptr}, "0001-01-01 00:00:00 +0000 UTC"},
      {{kZeroInstantUnix, 0, utcZone()}, "0001-01-01 00:00:00 +0000 UTC"},
      {{}, "0001-01-01 00:00:00 +0000 UTC"},
      {{kZeroInstantUnix, 0, paris}, "0001-01-01 00:09:21 +0009 LMT"},
      {{kZeroInstantUnix, 0, newYork}, "0000-12-31 19:03:58 -0456 LMT"},
      // Ordinary instants in a zone with summer time.
      {{1614592800, 0, paris}, "2021-03-01 11:00:00 +0100 CET"},
      {{1626246300, 250000000, paris}, "2021-07-14 09:05:00.25 +0200 CEST"},
      {{1626246300, 1, paris}, "2021-07-14 09:05:00.000000001 +0200 CEST"},
      {{1626246300, 100000000, paris}, "2021-07-14 09:05:00.1 +0200 CEST"},
      {{1626246300, 999999999, paris}, "2021-07-14 09:05:00.999999999 +0200 CEST"},
      {{1626246300, 120000, paris}, "2021-07-14 09:05:00.00012 +0200 CEST"},
      {{7273756800, 0, paris}, "2200-07-01 02:00:00 +0200 CEST"},
      // West of UTC, half and quarter hours, numeric abbreviations.
      {{1610668800, 0, newYork}, "2021-01-14 19:00:00 -0500 EST"},
      {{1626307200, 0, newYork}, "2021-07-14 20:00:00 -0400 EDT"},
      {{1622505600, 0, kolkata}, "2021-06-01 05:30:00 +0530 IST"},
      {{1633188600, 0, lordHowe}, "2021-10-03 02:30:00 +1100 +11"},
      {{1626307200, 0, lordHowe}, "2021-07-15 10:30:00 +1030 +1030"},
      // Fixed zones: the name is the abbreviation; without one the offset stands in for it.
      {{1626246300, 0, fixedZone("", 3600)}, "2021-07-14 08:05:00 +0100 +0100"},
      {{1626246300, 0, fixedZone("", -9000)}, "2021-07-14 04:35:00 -0230 -0230"},
      {{1626246300, 0, fixedZone("", -30)}, "2021-07-14 07:04:30 +0000 +0000"},
      {{1626246300, 0, fixedZone("", 20700)}, "2021-07-14 12:50:00 +0545 +0545"},
      {{1626246300, 0, fixedZone("XYZ", -18000)}, "2021-07-14 02:05:00 -0500 XYZ"},
      // Calendar edges: the second before year 1, leap days, years 0, -1 and five digits.
      {{kZeroInstantUnix - 1, 0, nullptr}, "0000-12-31 23:59:59 +0000 UTC"},
      {{951782400, 0, nullptr}, "2000-02-29 00:00:00 +0000 UTC"},
      {{-2203891200, 0, nullptr}, "1900-03-01 00:00:00 +0000 UTC"},  // 1900 has no 29 February
      {{-62162121600, 0, nullptr}, "0000-02-29 00:00:00 +0000 UTC"},
      {{-62193657600, 0, nullptr}, "-0001-03-01 00:00:00 +0000 UTC"},
      {{253402300800, 0, nullptr}, "10000-01-01 00:00:00 +0000 UTC"},
      {{0, 0, nullptr}, "1970-01-01 00:00:00 +0000 UTC"},
      {{-1, 500000000, nullptr}, "1969-12-31 23:59:59.5 +0000 UTC"},
      // The ends of the 64-bit range, even where the offset pushes past them.
      {{kMax, 0, nullptr}, "292277026596-12-04 15:30:07 +0000 UTC"},
      {{kMin, 0, nullptr}, "-292277022657-01-27 08:29:52 +0000 UTC"},
      {{kMax, 0, fixedZone("", 3600)}, "292277026596-12-04 16:30:07 +0100 +0100"},
      {{kMin, 0, fixedZone("", -3600)}, "-292277022657-01-27 07:29:52 -0100 -0100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatInstant(c.t), c.want);
  }
}

TEST(InstantTest, AppendKeepsWhatIsThere) {
  std::string out = "created=";
  appendInstant(out, Instant{1626246300, 250000000, nullptr});
  // The second text follows the first directly: appending neither clears the string nor adds a
  // separator.
  appendInstant(out, Instant{});
  EXPECT_EQ(out, "created=2021-07-14 07:05:00.25 +0000 UTC0001-01-01 00:00:00 +0000 UTC");
}

TEST(InstantTest, InZoneKeepsTheMoment) {
  const Instant utc{1626246300, 250000000, nullptr};
  const Instant paris = inZone(utc, mustLoad("Europe/Paris"));
  EXPECT_EQ(paris.unixSeconds, utc.unixSeconds);
  EXPECT_EQ(paris.nanos, utc.nanos);
  EXPECT_EQ(formatInstant(paris), "2021-07-14 09:05:00.25 +0200 CEST");
  // A null zone shows the instant in UTC again: 09:05 at +0200 returns to 07:05, because the
  // seconds never changed.
  EXPECT_EQ(formatInstant(inZone(paris, nullptr)), "2021-07-14 07:05:00.25 +0000 UTC");
}

// One nanosecond after the zero instant is too small a step for a double of that size, so its
// seconds equal those of the zero instant; isZeroInstant still has to tell them apart by the
// nanoseconds. The fractions .25 and .5 are exact in binary, which permits comparison with
// EXPECT_EQ. Second -1 with 500000000 nanoseconds is -0.5.
TEST(InstantTest, UnixSecondsKeepTheFractionAndOnlyTheZeroInstantIsZero) {
  const ZonePtr paris = mustLoad("Europe/Paris");
  const struct {
    const char* name;
    Instant t;
    double seconds;
    bool zero;
  } cases[] = {
      {"a whole second", {1614592800, 0, nullptr}, 1614592800.0, false},
      {"a quarter past, shown in Paris", {1626246300, 250000000, paris}, 1626246300.25, false},
      {"the epoch", {0, 0, nullptr}, 0.0, false},
      {"half a second before the epoch", {-1, 500000000, nullptr}, -0.5, false},
      {"a fraction after the zero instant", {kZeroInstantUnix, 1, nullptr}, -62135596800.0, false},
      {"the zero instant", Instant{}, -62135596800.0, true},
      {"the zero instant shown in Paris", inZone(Instant{}, paris), -62135596800.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unixSecondsOf(c.t), c.seconds);
    EXPECT_EQ(isZeroInstant(c.t), c.zero);
  }
}

// The calendar conversion, checked day by day against an independent count of month lengths
// over years -401 to 2401 (four leap-century cycles around year 0 and the present).
TEST(InstantTest, CivilDaysStepThroughTheGregorianCalendar) {
  auto monthLength = [](int64_t y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The remainder of a negative multiple is still 0 in C++, so the rule also holds before year
    // 1: -400 and 0 are leap years, -100 is not.
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
  };
  int64_t y = -401;
  int m = 1, d = 1;
  const int64_t first = civil::daysFromCivil(-401, 1, 1);
  const int64_t last = civil::daysFromCivil(2401, 12, 31);
  // These two fixed points tie the day numbers to the Unix epoch and to the zero instant; the loop
  // alone would accept a count shifted as a whole.
  ASSERT_EQ(civil::daysFromCivil(1970, 1, 1), 0);
  ASSERT_EQ(civil::daysFromCivil(1, 1, 1) * 86400, kZeroInstantUnix);
  for (int64_t day = first; day <= last; ++day) {
    // The range is about a million days, so ASSERT ends the walk at the first mismatch instead of
    // reporting each later day too.
    const civil::CivilDate got = civil::civilFromDays(day);
    ASSERT_EQ(got.year, y) << "day " << day;
    ASSERT_EQ(got.month, m) << "day " << day;
    ASSERT_EQ(got.day, d) << "day " << day;
    ASSERT_EQ(civil::daysFromCivil(y, m, d), day);
    // Moves the independent date on by one day: 28 February 1900 is followed by 1 March, 28
    // February 2000 by the 29th.
    if (++d > monthLength(y, m)) {
      d = 1;
      if (++m > 12) {
        m = 1;
        ++y;
      }
    }
  }
  // Stepping past 31 December 2401 carries the year to 2402, which shows that the loop ran over
  // the whole range.
  EXPECT_EQ(y, 2402);
}

}  // namespace
}  // namespace atera
