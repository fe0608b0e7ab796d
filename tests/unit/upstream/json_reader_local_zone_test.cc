// Time members with a numeric offset keep the local zone they are handed when it agrees with
// the offset.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/zone.h"
#include "upstream/json_reader.h"

namespace atera {
namespace {

TEST(JsonReaderLocalZoneTest, NumericOffsetKeepsTheLocalZoneOnlyWhenItAgrees) {
  const ZonePtr local = ZoneLoader(ZoneSources{std::nullopt, std::string("Europe/Paris")}).local();
  ASSERT_NE(local, nullptr);
  ASSERT_EQ(local->lookup(1626246300).offset, 7200) << "Europe/Paris zone data is missing";

  const struct {
    const char* raw;
    int64_t unix;
    bool local;      // shown in the local zone, else in an unnamed fixed zone (or UTC for Z)
    int32_t offset;  // of the zone shown
  } cases[] = {
      // Summer time in Paris is +02:00, winter time +01:00.
      {"2021-07-14T09:05:00+02:00", 1626246300, true, 7200},
      {"2021-07-14T9:05:00.5+02:00", 1626246300, true, 7200},
      {"2021-01-14T09:05:00+01:00", 1610611500, true, 3600},
      {"2021-07-14T08:05:00+01:00", 1626246300, false, 3600},
      {"2021-01-14T10:05:00+02:00", 1610611500, false, 7200},
      {"2021-07-14T07:05:00+00:00", 1626246300, false, 0},
      {"2021-07-14T02:05:00-05:00", 1626246300, false, -18000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    AteraAlerts page;
    DecodeOutcome o =
        decodeJson(std::string(R"({"items":[{"Created":")") + c.raw + "\"}]}", page, local);
    ASSERT_EQ(o.status, DecodeStatus::kOk) << o.detail;
    ASSERT_EQ(page.Items.size(), 1u);
    const Instant& t = page.Items[0].Created;
    EXPECT_EQ(t.unixSeconds, c.unix);
    ASSERT_NE(t.zone, nullptr);
    EXPECT_EQ(t.zone->lookup(t.unixSeconds).offset, c.offset);
    if (c.local) {
      EXPECT_EQ(t.zone, local);
    } else {
      EXPECT_NE(t.zone, local);
      EXPECT_EQ(t.zone->name(), "");
      EXPECT_EQ(t.zone->lookup(t.unixSeconds).abbrev, "");
    }
  }

  // Z is UTC whatever the local zone.
  AteraAlerts page;
  decodeJson(R"({"items":[{"Created":"2021-07-14T07:05:00Z"}]})", page, local);
  ASSERT_EQ(page.Items.size(), 1u);
  EXPECT_EQ(page.Items[0].Created.unixSeconds, 1626246300);
  const ZonePtr& z = page.Items[0].Created.zone;
  EXPECT_TRUE(z == nullptr || z->name() == "UTC");
}

TEST(JsonReaderLocalZoneTest, WithoutALocalZoneEveryNumericOffsetIsAFixedZone) {
  AteraAlerts page;
  ASSERT_EQ(decodeJson(R"({"items":[{"Created":"2021-07-14T09:05:00+02:00"}]})", page).status,
            DecodeStatus::kOk);
  ASSERT_EQ(page.Items.size(), 1u);
  const Instant& t = page.Items[0].Created;
  EXPECT_EQ(t.unixSeconds, 1626246300);
  ASSERT_NE(t.zone, nullptr);
  EXPECT_EQ(t.zone->name(), "");
  EXPECT_EQ(t.zone->lookup(t.unixSeconds).offset, 7200);
}

}  // namespace
}  // namespace atera
