/*
 * Checks time zone lookups at three levels: TZif bytes given to parseTZif, POSIX rule strings
 * given to the tzif functions, and names given to a ZoneLoader. The bytes are either real files
 * from the system's zone directory or small ones that buildTZif makes from a layout, so single
 * rules can be tested in isolation. Zones that parse are asked for offsets around their
 * transitions and at the ends of the int64 range; malformed input must yield null or false. One
 * test compares every installed zone with the C library and changes TZ for the whole process while
 * it runs.
 */
#include "base/zone.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/tzif.h"
#include "support.h"
#include "tzif_builder.h"

namespace atera {
namespace {

using testing::buildTZif;
using testing::TZifLayout;

const std::filesystem::path kZoneDir = "/usr/share/zoneinfo";

// Callers pass relative names; an absolute one would replace kZoneDir in the joined path.
std::string systemZoneBytes(const std::string& name) { return testing::readFile(kZoneDir / name); }

// The instant is in Unix seconds and the offset in seconds east of UTC, so places west of
// Greenwich are negative.
struct Expected {
  int64_t at;
  int32_t offset;
  const char* abbrev;
  bool isDST;
};

void expectOffset(const Zone& zone, const Expected& e) {
  // Names the instant in each failure message, since one case checks many of them.
  SCOPED_TRACE("at " + std::to_string(e.at));
  ZoneOffset got = zone.lookup(e.at);
  EXPECT_EQ(got.offset, e.offset);
  EXPECT_EQ(got.abbrev, e.abbrev);
  EXPECT_EQ(got.isDST, e.isDST);
}

TEST(ZoneTest, SystemZonesGiveKnownOffsets) {
  constexpr int64_t kZero = -62135596800;  // 0001-01-01T00:00:00Z
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* zone;
    std::vector<Expected> expected;
  };
  // Instants one second apart, such as 1616893199 and 1616893200, pin down that the second of a
  // transition already has the new offset. Local mean times carry odd seconds: 561 is 9 min 21 s,
  // and -17762 is 4 h 56 min 2 s west. The smallest and largest int64 check that a lookup does not
  // overflow at either end.
  const Case cases[] = {
      {"Europe/Paris",
       {
           {kZero, 561, "LMT", false},        // before the first transition: +00:09:21
           {-5351616000, 561, "LMT", false},  // 1800-06-01
           {1614592800, 3600, "CET", false},  // 2021-03-01
           {1616893199, 3600, "CET", false},  // one second before summer time
           {1616893200, 7200, "CEST", true},  // 2021-03-28T01:00:00Z
           {1635641999, 7200, "CEST", true},
           {1635642000, 3600, "CET", false},  // 2021-10-31T01:00:00Z
           {7273756800, 7200, "CEST", true},  // 2200-07-01, from the footer rule
           {7286976000, 3600, "CET", false},  // 2200-12-01
           {kMax, 3600, "CET", false},        // 292277026596-12-04: winter
           {kMin, 561, "LMT", false},
       }},
      {"America/New_York",
       {
           {kZero, -17762, "LMT", false},
           {1610668800, -18000, "EST", false},
           {1615705199, -18000, "EST", false},
           {1615705200, -14400, "EDT", true},  // 2021-03-14T07:00:00Z
           {1636264799, -14400, "EDT", true},
           {1636264800, -18000, "EST", false},  // 2021-11-07T06:00:00Z
           {10429430400, -14400, "EDT", true},  // 2300-07-01
       }},
      {"UTC", {{kZero, 0, "UTC", false}, {0, 0, "UTC", false}, {kMax, 0, "UTC", false}}},
      {"Asia/Kolkata",
       {
           {kZero, 21208, "LMT", false},
           {1622505600, 19800, "IST", false},  // half-hour offset
           {10429430400, 19800, "IST", false},
       }},
      {"Australia/Lord_Howe",
       {
           {kZero, 38180, "LMT", false},
           {1610668800, 39600, "+11", true},     // southern summer
           {1626307200, 37800, "+1030", false},  // southern winter
           {1633188599, 37800, "+1030", false},
           {1633188600, 39600, "+11", true},  // 2021-10-02T15:30:00Z: a 30-minute step
           {5681491200, 39600, "+11", true},  // 2150-01-15, footer rule across the new year
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    std::string error;
    ZonePtr zone = ZoneLoader::fromEnvironment().load(c.zone, &error);
    ASSERT_NE(zone, nullptr) << error;
    EXPECT_EQ(zone->name(), c.zone);
    for (const Expected& e : c.expected) expectOffset(*zone, e);
  }
}

// Every installed zone must read, and agree with the C library (which reads the same files)
// at instants from 1820 to 2420, before first transitions and far past the last ones.
TEST(ZoneTest, EveryInstalledZoneAgreesWithTheCLibrary) {
  // A fixed seed gives the same sequence on each run. The generator is shared by all files, so
  // which instants a zone gets also depends on the order in which the directory is walked.
  std::mt19937_64 rng(20210714);
  int checked = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kZoneDir)) {
    // This follows symbolic links, so zones installed as links to files are checked too.
    if (!entry.is_regular_file()) continue;
    // relative resolves symbolic links, so a linked alias is reported under its target's name.
    const std::string name = std::filesystem::relative(entry.path(), kZoneDir).string();
    if (name.rfind("right/", 0) == 0) continue;  // leap-second variants count time differently
    const std::string bytes = testing::readFile(entry.path());
    // The directory also holds plain tables such as zone.tab, which lack the magic bytes.
    if (bytes.rfind("TZif", 0) != 0) continue;
    SCOPED_TRACE(name);
    std::string error;
    ZonePtr zone = parseTZif(name, bytes, &error);
    ASSERT_NE(zone, nullptr) << error;
    // The absolute path makes the C library read this very file.
    testing::ScopedEnv tz("TZ", entry.path().string());
    // localtime_r need not look at TZ again by itself, so without tzset the comparison could run
    // against the previous zone.
    tzset();
    for (int i = 0; i < 200; ++i) {
      // The remainder spans 600 years of 365 days, and taking away 150 of them puts t between
      // about 1820 and 2420.
      const int64_t t =
          static_cast<int64_t>(rng() % (600ULL * 365 * 86400)) - int64_t{150} * 365 * 86400;
      const std::time_t tt = t;
      std::tm tm{};
      ASSERT_NE(localtime_r(&tt, &tm), nullptr);
      ZoneOffset got = zone->lookup(t);
      ASSERT_EQ(got.offset, tm.tm_gmtoff) << "at " << t;
      ASSERT_EQ(got.abbrev, tm.tm_zone) << "at " << t;
      // tm_isdst is positive in daylight time, zero outside it and negative when unknown.
      ASSERT_EQ(got.isDST, tm.tm_isdst > 0) << "at " << t;
    }
    ++checked;
  }
  // The C library still holds the last file's zone after the loop; this makes it read TZ again for
  // whatever runs next.
  tzset();
  // Without a lower bound the test would pass on a directory with no zone files, having compared
  // nothing.
  EXPECT_GT(checked, 300) << "too few zone files found under " << kZoneDir;
}

TEST(ZoneTest, BuiltFilesFollowTheirOwnRules) {
  using testing::TZifType;
  // A type is its offset in seconds east, its daylight flag and its abbreviation. The offsets all
  // differ, so a wrong choice of type shows up in the result.
  const TZifType lmt{-1000, 0, "LMT"};
  const TZifType standard{-3600, 0, "STD"};
  const TZifType daylight{0, 1, "DST"};
  struct Case {
    const char* what;
    // Lists the version, the transition times, the type each transition switches to, the types,
    // and the footer rule.
    TZifLayout layout;
    std::vector<Expected> expected;
  };
  // In the first row type 0 holds before -100, type 1 from -100 to 99 and type 2 from 100 on. In
  // the row with footer BBB-2, the footer already applies at second 0, the last transition itself,
  // so the result is 7200 and not type 1's 3600. In the row whose first transition goes to type 2,
  // the search runs down from type 2 and finds type 1 with -1000; taking the first standard type
  // would give type 0 with -3600.
  std::vector<Case> cases = {
      {"version 1 file, 32-bit times",
       {0, {-100, 100}, {1, 2}, {lmt, standard, daylight}, "", {}, false, {}},
       {{-101, -1000, "LMT", false},
        {-100, -3600, "STD", false},
        {99, -3600, "STD", false},
        {100, 0, "DST", true},
        {int64_t{1} << 40, 0, "DST", true}}},
      {"no transitions, one type",
       {'2', {}, {}, {standard}, "", {}, false, {}},
       {{std::numeric_limits<int64_t>::min(), -3600, "STD", false}, {0, -3600, "STD", false}}},
      {"no transitions, the footer rules every instant",
       {'2', {}, {}, {{-18000, 0, "EST"}}, "EST5EDT,M3.2.0,M11.1.0", {}, false, {}},
       {{1610668800, -18000, "EST", false},
        {1626307200, -14400, "EDT", true},
        {-62135596800 + 200 * 86400, -14400, "EDT", true}}},  // July of year 1
      {"after the last transition without a footer: the last type",
       {'3', {0}, {1}, {lmt, daylight}, "", {}, false, {}},
       {{-1, -1000, "LMT", false}, {int64_t{1} << 50, 0, "DST", true}}},
      {"footer only after the last transition",
       {'4', {0}, {1}, {lmt, {3600, 0, "AAA"}}, "BBB-2", {}, false, {}},
       {{-1, -1000, "LMT", false}, {0, 7200, "BBB", false}}},
      // Before the first transition the zone's earliest rule applies.
      {"type 0 unused by transitions is the earliest rule, even in daylight time",
       {'2', {0}, {1}, {{100, 1, "OLD"}, standard}, "", {}, false, {}},
       {{-1, 100, "OLD", true}}},
      {"first transition into daylight time: the standard type listed before it",
       {'2', {0, 10}, {2, 0}, {standard, lmt, daylight}, "", {}, false, {}},
       {{-1, -1000, "LMT", false}, {0, 0, "DST", true}}},
      {"otherwise the first standard type",
       {'2', {0, 10}, {0, 2}, {daylight, {7, 1, "D2"}, lmt}, "", {}, false, {}},
       {{-1, -1000, "LMT", false}}},
      {"only daylight types: type 0",
       {'2', {0, 10}, {0, 1}, {daylight, {7, 1, "D2"}}, "", {}, false, {}},
       {{-1, 0, "DST", true}}},
      {"a type without abbreviation",
       {'2', {}, {}, {{5400, 0, ""}}, "", {}, false, {}},
       {{0, 5400, "", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    // The name is passed in by the caller because the bytes do not contain it.
    ZonePtr zone = parseTZif("Test/Zone", buildTZif(c.layout).bytes, &error);
    ASSERT_NE(zone, nullptr) << error;
    EXPECT_EQ(zone->name(), "Test/Zone");
    for (const Expected& e : c.expected) expectOffset(*zone, e);
  }
}

TEST(ZoneTest, MalformedBytesAreRefused) {
  using testing::kTimecntField;
  using testing::kTypecntField;
  using testing::patchBE32;
  using testing::TZifType;
  // The base for every case below: each one makes a single kind of change to it, so a refusal can
  // be traced to that change.
  const TZifLayout good{
      '2', {0, 100}, {0, 1}, {{3600, 0, "CET"}, {7200, 1, "CEST"}}, "CET-1CEST,M3.5.0,M10.5.0/3",
      {},  false,    {}};
  // If the base itself were refused, all the refusals below would prove nothing.
  ASSERT_NE(parseTZif("ok", buildTZif(good).bytes, nullptr), nullptr);

  struct Case {
    const char* what;
    std::string bytes;
  };
  std::vector<Case> cases;
  // Damages the finished bytes, for faults the builder would not produce from a layout. It works
  // on a fresh build each time, so changes do not add up.
  auto patched = [&](const char* what, auto change) {
    testing::TZifBytes b = buildTZif(good);
    change(b);
    cases.push_back({what, b.bytes});
  };
  // Changes a copy of the layout before building, for faults in the values themselves while the
  // rest of the file is laid out as usual.
  auto layout = [&](const char* what, auto change) {
    TZifLayout s = good;
    change(s);
    cases.push_back({what, buildTZif(s).bytes});
  };
  cases.push_back({"empty", ""});
  cases.push_back({"magic only", "TZif"});
  // The header is 44 bytes long, so this is one byte short.
  cases.push_back({"truncated header", buildTZif(good).bytes.substr(0, 43)});
  patched("bad magic", [](auto& b) { b.bytes[0] = 'X'; });
  // A version 2 file has a second header after the 32-bit block, and dataHeader is its position.
  // The change hits the second letter of its magic.
  patched("bad second magic", [](auto& b) { b.bytes[b.dataHeader + 1] = 'X'; });
  // Byte 4 is the version. The built files above show 4 being accepted, so 5 is the first one
  // refused.
  patched("unknown version", [](auto& b) { b.bytes[4] = '5'; });
  patched("transition count past the end",
          [](auto& b) { patchBE32(b.bytes, b.dataHeader + kTimecntField, 0x7FFFFFFF); });
  patched("huge counts everywhere", [](auto& b) {
    // The six counts fill bytes 20 to 43 of the header, four bytes each. With all of them at the
    // maximum, a block size computed in 32 bits would wrap around, so the sum needs a wider type
    // before it is compared with the file's length.
    for (size_t f = 20; f < 44; f += 4) patchBE32(b.bytes, b.dataHeader + f, 0xFFFFFFFF);
  });
  // This is the first header. Its block is not the one used for lookups, but its counts decide
  // where the second header is sought.
  patched("version 1 block counts past the end",
          [](auto& b) { patchBE32(b.bytes, kTypecntField, 0xFFFFFFFF); });
  // Even a zone without transitions needs one type to answer with.
  patched("no local time types",
          [](auto& b) { patchBE32(b.bytes, b.dataHeader + kTypecntField, 0); });
  // There are two types, so 1 is the highest valid index.
  layout("transition to a type that does not exist", [](TZifLayout& s) { s.index = {0, 2}; });
  // Equal times are refused as well: transitions must strictly increase.
  layout("transitions out of order", [](TZifLayout& s) { s.when = {100, 100}; });
  layout("daylight flag other than 0 or 1", [](TZifLayout& s) { s.types[1].isdst = 2; });
  // This value has no positive counterpart in 32 bits, so negating it would overflow.
  layout("offset of -2^31",
         [](TZifLayout& s) { s.types[0].utoff = std::numeric_limits<int32_t>::min(); });
  // Exactly 26 hours, 93600 seconds, is already too much.
  layout("offset beyond 26 hours", [](TZifLayout& s) { s.types[0].utoff = 26 * 3600; });
  layout("unterminated abbreviation", [](TZifLayout& s) { s.dropFinalNul = true; });
  layout("standard indicator other than 0 or 1", [](TZifLayout& s) { s.isstd = {0, 2}; });
  layout("no footer", [](TZifLayout& s) { s.rawTail = ""; });
  layout("footer without its closing line feed", [](TZifLayout& s) { s.rawTail = "\nCET-1"; });
  layout("footer that is not a rule", [](TZifLayout& s) { s.footer = "CET-1CEST,M3.5.0"; });

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_EQ(parseTZif("bad", c.bytes, &error), nullptr);
    // The zone is called "bad", so finding that word checks that the message names it.
    EXPECT_NE(error.find("bad"), std::string::npos) << error;  // names the zone
  }
}

// A file cut anywhere is refused (version 2+ files end with the footer's line feed), and the
// cut never leads the reader past the end: run under ASan to see the second half of that.
TEST(ZoneTest, EveryTruncationOfARealFileIsRefused) {
  for (const char* name : {"Europe/Paris", "Asia/Kolkata", "UTC"}) {
    SCOPED_TRACE(name);
    const std::string bytes = systemZoneBytes(name);
    ASSERT_GT(bytes.size(), 44u);
    // The complete file must parse; otherwise its truncations would be refused for some other
    // reason.
    ASSERT_NE(parseTZif(name, bytes, nullptr), nullptr);
    // Stops one short of the full length, which is the only length that is accepted.
    for (size_t n = 0; n < bytes.size(); ++n) {
      // A heap copy of exactly n bytes, so that ASan notices any read past it.
      std::vector<char> copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      // The view has no terminating NUL after it, so the parser must rely on the length alone. At
      // n = 0 it is an empty view.
      ASSERT_EQ(parseTZif(name, std::string_view(copy.data(), n), nullptr), nullptr)
          << "accepted the first " << n << " bytes";
    }
  }
}

TEST(ZoneTest, PosixRulesPlaceDaylightTime) {
  struct Case {
    // POSIX offsets count westward, the reverse of the results: CET-1 gives 3600 and EST5 gives
    // -18000. Names with digits or signs stand in angle brackets.
    const char* rule;
    std::vector<Expected> expected;
  };
  // A start time is read on the standard clock and an end time on the daylight clock: M10.5.0/3 is
  // 03:00 CEST, which is 01:00 UTC or 1635642000. A start later in the year than the end means
  // daylight time runs across the new year. In "0/0,J365/25" the end is 25:00 EDT on 31 December,
  // which is 00:00 EST on 1 January, exactly the next start, so no standard time remains between
  // them.
  const Case cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3",  // explicit end time
       {{1616893199, 3600, "CET", false},
        {1616893200, 7200, "CEST", true},
        {1635641999, 7200, "CEST", true},
        {1635642000, 3600, "CET", false}}},
      {"EST5EDT,M3.2.0,M11.1.0",  // default time 02:00, DST one hour ahead by default
       {{1615705199, -18000, "EST", false},
        {1615705200, -14400, "EDT", true},
        {1636264799, -14400, "EDT", true},
        {1636264800, -18000, "EST", false}}},
      {"EST5EDT",  // no dates: the default rule
       {{1615705199, -18000, "EST", false}, {1615705200, -14400, "EDT", true}}},
      {"AAA0BBB,J60/0,J300/0",  // Jn never counts 29 February: J60 is 1 March
       {{1709251199, 0, "AAA", false},
        {1709251200, 3600, "BBB", true},
        {1677628799, 0, "AAA", false},
        {1677628800, 3600, "BBB", true}}},
      {"AAA0BBB,59/0,300/0",  // n counts it: day 59 is 29 February in 2024, 1 March in 2023
       {{1709164799, 0, "AAA", false},
        {1709164800, 3600, "BBB", true},
        {1677628799, 0, "AAA", false},
        {1677628800, 3600, "BBB", true}}},
      {"AAA0BBB,M2.5.4/0,M12.1.0",  // week 5 = the last Thursday: 2024-02-29, 2023-02-23
       {{1709164799, 0, "AAA", false},
        {1709164800, 3600, "BBB", true},
        {1677110399, 0, "AAA", false},
        {1677110400, 3600, "BBB", true}}},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0",  // negative time: 2024-03-30 23:00 local
       {{1711846799, -7200, "-02", false}, {1711846800, -3600, "-01", true}}},
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",  // southern, 30-minute step
       {{1633188599, 37800, "+1030", false},
        {1633188600, 39600, "+11", true},
        {1610668800, 39600, "+11", true},
        {1626307200, 37800, "+1030", false}}},
      {"EST5EDT,0/0,J365/25",  // daylight time all year, through the new year
       {{1609459200, -14400, "EDT", true},
        {1626307200, -14400, "EDT", true},
        {1640995199, -14400, "EDT", true}}},
      {"IST-5:30", {{0, 19800, "IST", false}, {1626307200, 19800, "IST", false}}},
      {"<+0545>-5:45", {{0, 20700, "+0545", false}}},
      {"LMT-0:09:21", {{0, 561, "LMT", false}}},
      {"XXX+3", {{0, -10800, "XXX", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    tzif::PosixRule rule;
    // Must be fatal, because the lookups below need a rule that was filled in.
    ASSERT_TRUE(tzif::parsePosixRule(c.rule, &rule));
    for (const Expected& e : c.expected) {
      SCOPED_TRACE("at " + std::to_string(e.at));
      ZoneOffset got = tzif::lookupPosixRule(rule, e.at);
      EXPECT_EQ(got.offset, e.offset);
      EXPECT_EQ(got.abbrev, e.abbrev);
      EXPECT_EQ(got.isDST, e.isDST);
    }
  }
}

TEST(ZoneTest, PosixRulesRepeatEvery400YearsUpToTheLimits) {
  // 400 Gregorian years are 400 * 365 + 97 = 146097 days, which is exactly 20871 weeks. Weekdays
  // therefore repeat along with dates, and a rule such as "first Sunday in October" falls on the
  // same days again.
  constexpr int64_t k400Years = 146097LL * 86400;
  tzif::PosixRule rule;
  ASSERT_TRUE(tzif::parsePosixRule("<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", &rule));
  // The last second of standard time, the first of daylight time, and a January instant inside the
  // span that crosses the new year.
  for (int64_t base : {int64_t{1633188599}, int64_t{1633188600}, int64_t{1610668800}}) {
    // Both signs are tried because integer division rounds toward zero, which makes periods before
    // 1970 easy to get off by one.
    for (int64_t k : {int64_t{-100000}, int64_t{-5}, int64_t{5}, int64_t{100000}}) {
      SCOPED_TRACE(std::to_string(base) + " + " + std::to_string(k) + " periods");
      ZoneOffset want = tzif::lookupPosixRule(rule, base);
      ZoneOffset got = tzif::lookupPosixRule(rule, base + k * k400Years);
      EXPECT_EQ(got.offset, want.offset);
      EXPECT_EQ(got.isDST, want.isDST);
    }
  }
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  // Subtracting the whole periods leaves the remainder, an instant within 400 years of 1970 in the
  // same place of the cycle. At kMax itself, adding the 39600 of +11 would overflow int64, so the
  // lookup cannot simply add the offset to the instant.
  EXPECT_EQ(tzif::lookupPosixRule(rule, kMax).offset,
            tzif::lookupPosixRule(rule, kMax - (kMax / k400Years) * k400Years).offset);
  EXPECT_EQ(tzif::lookupPosixRule(rule, kMin).offset,
            tzif::lookupPosixRule(rule, kMin - (kMin / k400Years) * k400Years).offset);
}

// Several texts sit one step past a limit, such as hour 168, minute 60, week 6 or day J366, to fix
// where the accepted range ends. The rule must also be used up completely: a single trailing
// letter refuses it.
TEST(ZoneTest, MalformedPosixRulesAreRefused) {
  for (const char* text : {
           "",                              // no name
           "AB1",                           // names have three letters at least
           "CET",                           // no offset
           "CET-168",                       // hours end at 167
           "CET-1:60",                      // minutes end at 59
           "<>0",                           // empty quoted name
           "<A B>0",                        // space in a quoted name
           "<ABC0",                         // unclosed quote
           "CET-1CEST,M3.5.0",              // start without end
           "CET-1CEST,M13.5.0,M10.5.0",     // month 13
           "CET-1CEST,M3.6.0,M10.5.0",      // week 6
           "CET-1CEST,M3.5.7,M10.5.0",      // weekday 7
           "CET-1CEST,J0,J300",             // Jn starts at 1
           "CET-1CEST,J366,J300",           // and ends at 365
           "CET-1CEST,366,300",             // n ends at 365
           "CET-1CEST,M3.5.0/168,M10.5.0",  // transition hours end at 167
           "CET-1CEST,M3.5.0,M10.5.0x",     // trailing text
           "CET-1CEST;M3.5.0,M10.5.0",      // not a comma
       }) {
    SCOPED_TRACE(text);
    tzif::PosixRule rule;
    EXPECT_FALSE(tzif::parsePosixRule(text, &rule));
  }
}

// A fixed zone uses its name as its abbreviation too, and its offset holds at every instant tried,
// down to the smallest int64. -16200 is 4 h 30 min west.
TEST(ZoneTest, FixedZonesAndUTC) {
  struct Case {
    ZonePtr zone;
    const char* name;
    int32_t offset;
    const char* abbrev;
  };
  const Case cases[] = {
      {utcZone(), "UTC", 0, "UTC"},
      {fixedZone("XYZ", -16200), "XYZ", -16200, "XYZ"},
      {fixedZone("", 3600), "", 3600, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.zone->name(), c.name);
    for (int64_t at : {std::numeric_limits<int64_t>::min(), int64_t{0}, int64_t{1626246300}}) {
      ZoneOffset got = c.zone->lookup(at);
      EXPECT_EQ(got.offset, c.offset);
      EXPECT_EQ(got.abbrev, c.abbrev);
      EXPECT_FALSE(got.isDST);
    }
  }
}

TEST(ZoneTest, LoadZoneByName) {
  struct Case {
    std::string name;
    bool found;
    const char* zoneName;  // when found
    // A fragment is enough, because the wording around it may depend on the system.
    const char* error;     // part of the error when not
  };
  // The absolute path to Paris is refused although that file exists, since a name may only lead
  // below the searched directories. The name with an embedded NUL needs its explicit length of 14;
  // as a plain literal it would end after Europe/Paris and be a valid name.
  const Case cases[] = {
      {"", true, "UTC", ""},
      {"UTC", true, "UTC", ""},
      {"Local", true, "Local", ""},
      {"Europe/Paris", true, "Europe/Paris", ""},
      {"Etc/GMT+5", true, "Etc/GMT+5", ""},
      {"../etc/passwd", false, "", "invalid location name"},
      {"Europe/../Europe/Paris", false, "", "invalid location name"},
      {"/etc/localtime", false, "", "invalid location name"},
      {"/usr/share/zoneinfo/Europe/Paris", false, "", "invalid location name"},
      {"\\x", false, "", "invalid location name"},
      {std::string("Europe/Paris\0x", 14), false, "", "invalid location name"},
      {"Nowhere/Land", false, "", "unknown time zone Nowhere/Land"},
      {"europe/paris", false, "", "unknown time zone"},  // names are case-sensitive
      {"Europe", false, "", "Europe"},                   // a directory, not a zone
      {"zone.tab", false, "", "zone.tab"},               // a file that is not TZif
  };
  const ZoneLoader zones = ZoneLoader::fromEnvironment();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    ZonePtr zone = zones.load(c.name, &error);
    if (c.found) {
      // Fatal, since the next line dereferences the zone.
      ASSERT_NE(zone, nullptr) << error;
      EXPECT_EQ(zone->name(), c.zoneName);
    } else {
      EXPECT_EQ(zone, nullptr);
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
  // Compares the pointers, so load must hand out the shared UTC zone itself and not an equal copy.
  // The next line asks the same of the local zone.
  EXPECT_EQ(zones.load("", nullptr), utcZone());
  EXPECT_EQ(zones.load("Local", nullptr), zones.local());
  EXPECT_EQ(zones.load("Nowhere/Land", nullptr), nullptr);  // no error pointer: no crash
}

// Passes running at once share the one loader built at start: lookups from several threads,
// started behind a gate, must agree; run under TSan.
TEST(ZoneTest, ConcurrentLookupsAgree) {
  constexpr int kThreads = 8;
  // Holds the threads back until all of them exist, so that their lookups overlap as much as
  // possible.
  std::atomic<bool> go{false};
  // Thread i writes only element i, and the vector is never resized while they run, so no lock is
  // needed.
  std::vector<std::string> seen(kThreads);
  std::vector<std::thread> threads;
  // Built before any thread starts and used only through const access afterwards.
  const ZoneLoader zones = ZoneLoader::fromEnvironment();
  for (int i = 0; i < kThreads; ++i) {
    // i is copied because the loop goes on changing it. The rest can be captured by reference,
    // since the threads are joined before those variables end.
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      for (int round = 0; round < 20; ++round) {
        // Odd rounds load a zone by name and even rounds take the local one, so both paths run
        // side by side in different threads.
        ZonePtr paris = zones.load(round % 2 ? "Europe/Paris" : "Local", nullptr);
        ZonePtr local = zones.local();
        if (!paris || !local) return;
        if (round % 2)
          seen[i] = std::string(paris->lookup(1626246300).abbrev) + "/" + local->name();
      }
    });
  }
  go = true;
  // Joining makes each thread's writes visible here, so seen may be read only after this.
  for (std::thread& t : threads) t.join();
  // The instant lies in July, when Paris is on CEST. The second half is the local zone's name,
  // which is Local whatever the host's setting.
  for (const std::string& s : seen) EXPECT_EQ(s, "CEST/Local");
}

}  // namespace
}  // namespace atera
