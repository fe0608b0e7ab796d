#include "alerts/dedupe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace atera {
namespace {

Alert alert(int64_t id, std::string title, std::string device = "PC-1", std::string guid = "g-1") {
  Alert a;
  a.AlertID = id;
  a.Title = std::move(title);
  a.CustomerName = "ACME";
  a.AlertCategoryID = "Disk";
  a.Severity = "Critical";
  a.DeviceName = std::move(device);
  a.DeviceGUID = std::move(guid);
  return a;
}

TEST(ContainTwiceTest, CountsTheAlertsOwnElementAndComparesEverySixKeyFieldsExactly) {
  const std::vector<Alert> list = {alert(1, "Disk full"), alert(2, "Disk full"), alert(3, "CPU"),
                                   alert(4, "Disk full", "PC-1", "g-2")};
  EXPECT_TRUE(ContainTwice(list, list[0]));
  EXPECT_TRUE(ContainTwice(list, list[1]));
  EXPECT_FALSE(ContainTwice(list, list[2]));  // alone in its group
  EXPECT_FALSE(ContainTwice(list, list[3]));  // differs only in DeviceGUID
  Alert other_case = alert(5, "disk full");
  EXPECT_FALSE(ContainTwice(list, other_case));  // case counts
  Alert trailing_blank = alert(6, "Disk full ");
  EXPECT_FALSE(ContainTwice(list, trailing_blank));  // nothing is trimmed
  // Fields outside the key play no part.
  Alert later = alert(7, "CPU");
  later.AlertID = 99;
  later.Created.unixSeconds = 1700000000;
  later.OSType = "Linux";
  EXPECT_FALSE(ContainTwice(list, later));  // one element of its key in the list
  std::vector<Alert> with_later = list;
  with_later.push_back(later);
  EXPECT_TRUE(ContainTwice(with_later, list[2]));
}

TEST(RemoveToSliceTest, MovesTheLastElementIntoTheHole) {
  struct Case {
    size_t index;
    std::vector<int64_t> expected_ids;
  };
  const Case cases[] = {{0, {4, 2, 3}}, {1, {1, 4, 3}}, {3, {1, 2, 3}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    std::vector<Alert> list = {alert(1, "a"), alert(2, "b"), alert(3, "c"), alert(4, "d")};
    RemoveToSlice(list, c.index);
    std::vector<int64_t> ids;
    for (const Alert& a : list) ids.push_back(a.AlertID);
    EXPECT_EQ(ids, c.expected_ids);
  }
  std::vector<Alert> single = {alert(1, "a")};
  RemoveToSlice(single, 0);
  EXPECT_TRUE(single.empty());
}

// The pruning of a pass as the tasks would do it, one after another in list order: each checks
// ContainTwice on the current list and removes its own alert (found by its unique AlertID, at the
// position it now holds) with RemoveToSlice. Returns the removed IDs in order; `list` keeps the
// survivors.
std::vector<int64_t> pruneLiterally(std::vector<Alert>& list) {
  const std::vector<Alert> fetched = list;
  std::vector<int64_t> removed;
  for (const Alert& mine : fetched) {
    if (!ContainTwice(list, mine)) continue;
    auto at = std::find_if(list.begin(), list.end(),
                           [&](const Alert& a) { return a.AlertID == mine.AlertID; });
    removed.push_back(mine.AlertID);
    RemoveToSlice(list, static_cast<size_t>(at - list.begin()));
  }
  return removed;
}

TEST(DuplicatesToPruneTest, RemovesWhatTheLiteralLoopRemovesOnRandomLists) {
  std::mt19937 random(12345);
  // Few values per key field, so that groups of every size form, including keys that differ in
  // one field only.
  const std::vector<std::string> titles = {"Disk", "CPU", "disk"};
  const std::vector<std::string> devices = {"PC-1", "PC-2"};
  const std::vector<std::string> guids = {"g-1", "g-2"};
  const std::vector<std::string> severities = {"Warning", "Critical"};
  auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
  };
  size_t pruned = 0;
  for (int round = 0; round < 500; ++round) {
    const size_t n = std::uniform_int_distribution<size_t>(0, 40)(random);
    std::vector<Alert> list;
    for (size_t i = 0; i < n; ++i) {
      Alert a = alert(static_cast<int64_t>(i) + 1, pick(titles), pick(devices), pick(guids));
      a.Severity = pick(severities);
      list.push_back(std::move(a));
    }
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(n) + " alerts");
    std::vector<int64_t> got;
    std::vector<bool> gone(list.size(), false);
    for (size_t i : duplicatesToPrune(list)) {
      ASSERT_LT(i, list.size());
      got.push_back(list[i].AlertID);
      gone[i] = true;
    }
    std::vector<int64_t> kept;
    for (size_t i = 0; i < list.size(); ++i) {
      if (!gone[i]) kept.push_back(list[i].AlertID);
    }
    std::vector<Alert> literal = list;
    EXPECT_EQ(got, pruneLiterally(literal));
    std::vector<int64_t> literalKept;
    for (const Alert& a : literal) literalKept.push_back(a.AlertID);
    std::sort(literalKept.begin(), literalKept.end());
    EXPECT_EQ(kept, literalKept);  // `kept` is in list order, and IDs grow along the list
    pruned += got.size();
  }
  EXPECT_GT(pruned, 1000u);  // the lists did hold duplicates
}

TEST(DuplicatesToPruneTest, KeepsTheLastOfEachGroup) {
  const std::vector<Alert> list = {alert(1, "a"),        alert(2, "b"), alert(3, "a"),
                                   alert(4, "c"),        alert(5, "b"), alert(6, "a"),
                                   alert(7, "a", "PC-2")};
  EXPECT_EQ(duplicatesToPrune(list), (std::vector<size_t>{0, 1, 2}));
  EXPECT_TRUE(duplicatesToPrune({}).empty());
}

// Keys are compared field by field: texts that only join to the same bytes, or that differ in
// one byte of one field, are other keys; a list far larger than the random ones still groups
// every copy.
TEST(DuplicatesToPruneTest, TellsKeysApartByEachFieldAndScalesToLargeLists) {
  auto withKeyTexts = [](int64_t id, const std::string& title, const std::string& customer) {
    Alert a = alert(id, title);
    a.CustomerName = customer;
    return a;
  };
  const std::vector<Alert> joined = {withKeyTexts(1, "ab", "c"), withKeyTexts(2, "a", "bc"),
                                     withKeyTexts(3, "abc", ""), withKeyTexts(4, "", "abc"),
                                     withKeyTexts(5, "ab", "d")};
  EXPECT_TRUE(duplicatesToPrune(joined).empty());

  // 5,000 distinct keys, each listed twice, the copies after the originals: the first half goes.
  std::vector<Alert> large;
  for (int copy = 0; copy < 2; ++copy) {
    for (int64_t k = 0; k < 5000; ++k) {
      large.push_back(withKeyTexts(copy * 5000 + k + 1, "t" + std::to_string(k), "c"));
    }
  }
  std::vector<size_t> firstHalf(5000);
  for (size_t i = 0; i < firstHalf.size(); ++i) firstHalf[i] = i;
  EXPECT_EQ(duplicatesToPrune(large), firstHalf);
}

}  // namespace
}  // namespace atera
