#include "alerts/dedupe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace atera {
namespace {

Alert alert(int64_t id, std::string title, std::string device = "PC-1",
            std::string guid = "g-1") {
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

TEST(ContainTwice, CountsTheAlertsOwnElementAndComparesEverySixKeyFieldsExactly) {
  const std::vector<Alert> list = {alert(1, "Disk full"), alert(2, "Disk full"),
                                   alert(3, "CPU"), alert(4, "Disk full", "PC-1", "g-2")};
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

TEST(RemoveToSlice, MovesTheLastElementIntoTheHole) {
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

}  // namespace
}  // namespace atera
