// The second read of a changed listing, and the one rule by which a sighting is a repeat: the
// pages picked to read again, what they add to the first read, and which sightings a pass drops.
#include "upstream/listing_reread.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "upstream/alert_sightings.h"

namespace atera {
namespace {

// An alert written "<AlertID>" or "<AlertID>:<title>", so that alerts without an AlertID (0)
// can be told apart in the results.
Alert alert(const std::string& text) {
  Alert a;
  const size_t colon = text.find(':');
  a.AlertID = std::stoll(text.substr(0, colon));
  if (colon != std::string::npos) a.Title = text.substr(colon + 1);
  return a;
}

std::vector<Alert> alerts(const std::vector<std::string>& texts) {
  std::vector<Alert> out;
  for (const std::string& t : texts) out.push_back(alert(t));
  return out;
}

std::vector<std::string> texts(const std::vector<Alert>& list) {
  std::vector<std::string> out;
  for (const Alert& a : list) {
    out.push_back(std::to_string(a.AlertID) + (a.Title.empty() ? "" : ":" + a.Title));
  }
  return out;
}

TEST(ListingRereadTest, PicksThePagesOnEitherSideOfEachChangeOfLength) {
  struct Case {
    const char* name;
    std::vector<int64_t> lengths;  // per page of the first read; -1: none reported
    std::vector<int64_t> pages;
  };
  const Case cases[] = {
      {"a static list", {20, 20, 20, 20}, {}},
      {"one page", {7}, {}},
      {"no page reported a length", {-1, -1, -1}, {}},
      {"grown between pages 2 and 3", {20, 20, 21, 21}, {2, 3}},
      {"shrunk between pages 1 and 2", {20, 19, 19}, {1, 2}},
      {"a change at every edge", {20, 21, 20, 21}, {1, 2, 3, 4}},
      {"two changes far apart", {20, 21, 21, 21, 22}, {1, 2, 4, 5}},
      // Page 2 has no length: the edge is taken between pages 1 and 3.
      {"a page without a length between two that differ", {20, -1, 21}, {1, 3}},
      {"a page without a length between two that agree", {20, -1, 20}, {}},
      {"the first page without a length", {-1, 20, 21}, {2, 3}},
      {"a list that changed and changed back", {20, 21, 20}, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pagesToReread(c.lengths), c.pages);
  }
}

TEST(ListingRereadTest, AddsAfterEachPageReadAgainWhatTheFirstReadDidNotShow) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> first;  // the first read, page by page
    std::map<int64_t, std::vector<std::string>> again;
    std::vector<std::string> merged;
  };
  const Case cases[] = {
      {"nothing read again", {{"1", "2"}, {"3"}}, {}, {"1", "2", "3"}},
      // Alert 1 was resolved once page 1 was read: alert 3 moved from the head of page 2 onto
      // page 1, and the first read saw it on neither.
      {"an alert lost at an edge joins after its page",
       {{"1", "2"}, {"4", "5"}, {"6"}},
       {{1, {"2", "3"}}, {2, {"4", "5"}}},
       {"1", "2", "3", "4", "5", "6"}},
      {"an alert the first read showed is not added twice",
       {{"1", "2"}, {"3", "4"}},
       {{1, {"1", "2"}}, {2, {"2", "3"}}},
       {"1", "2", "3", "4"}},
      {"an alert shown by two pages read again joins after the first of them",
       {{"1"}, {"2"}, {"3"}},
       {{2, {"9"}}, {3, {"9", "8"}}},
       {"1", "2", "9", "3", "8"}},
      {"in the order the page read again shows them",
       {{"1"}, {"2"}},
       {{1, {"7", "1", "5"}}},
       {"1", "7", "5", "2"}},
      // Nothing says whether it is the page's own alert without an AlertID, read again.
      {"an alert without an AlertID read again is left out",
       {{"1", "0:a"}, {"2"}},
       {{1, {"0:a", "0:b", "3"}}},
       {"1", "0:a", "3", "2"}},
      {"the first read stays as it was, repeats and alerts without an AlertID included",
       {{"1", "0:a", "0:a"}, {"1", "2"}},
       {{2, {"1", "2"}}},
       {"1", "0:a", "0:a", "1", "2"}},
      {"an empty page of the first read", {{"1"}, {}, {"2"}}, {{2, {"5"}}}, {"1", "5", "2"}},
      {"a page read again that the first read did not have adds nothing",
       {{"1"}},
       {{2, {"5"}}},
       {"1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FirstRead first;
    for (const auto& page : c.first) {
      for (const std::string& t : page) first.alerts.push_back(alert(t));
      first.page_ends.push_back(first.alerts.size());
    }
    RereadPages again;
    for (const auto& [page, shown] : c.again) again[page] = alerts(shown);
    EXPECT_EQ(texts(mergeReread(std::move(first), std::move(again))), c.merged);
  }
}

TEST(AlertSightingsTest, DropsEachRepeatedAlertIdAndKeepsEveryAlertWithoutOne) {
  struct Case {
    const char* name;
    std::vector<std::string> listed;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"distinct alerts", {"1", "2", "3"}, {"1", "2", "3"}},
      {"an alert read on two pages: its first sighting stays",
       {"1", "5:first", "2", "5:second", "3"},
       {"1", "5:first", "2", "3"}},
      {"three sightings of one alert", {"4:a", "4:b", "4:c"}, {"4:a"}},
      // Two without an AlertID may be two alerts: both stay (the pass prunes equal ones as
      // copies by their duplicate key).
      {"alerts without an AlertID", {"0:a", "1", "0:a", "0:b"}, {"0:a", "1", "0:a", "0:b"}},
      {"an empty listing", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Alert> list = alerts(c.listed);
    EXPECT_EQ(dropRepeatedSightings(list), c.listed.size() - c.kept.size());
    EXPECT_EQ(texts(list), c.kept);
  }
}

TEST(AlertSightingsTest, TellsRepeatsApartPastTheRoomItWasMadeWith) {
  // Made for none: the table grows many times over; negative and large AlertIDs are AlertIDs.
  AlertSightings sightings;
  std::vector<int64_t> ids;
  for (int64_t i = 1; i <= 3000; ++i) ids.push_back(i % 2 == 0 ? i * 1'000'003 : -i);
  ids.push_back(INT64_MAX);
  ids.push_back(INT64_MIN);
  Alert alert;
  for (int64_t id : ids) {
    alert.AlertID = id;
    ASSERT_EQ(sightings.see(alert), Sighting::kFirst) << id;
  }
  for (int64_t id : ids) {
    alert.AlertID = id;
    ASSERT_EQ(sightings.see(alert), Sighting::kRepeat) << id;
  }
  alert.AlertID = 0;
  EXPECT_EQ(sightings.see(alert), Sighting::kUnmatched);
  EXPECT_EQ(sightings.see(alert), Sighting::kUnmatched);
}

}  // namespace
}  // namespace atera
