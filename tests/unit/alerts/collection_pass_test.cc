/*
 * Pins the exact text alertOneLine gives for an alert with some fields set and others left at
 * their defaults.
 */
#include "alerts/collection_pass.h"

#include <gtest/gtest.h>

namespace atera {
namespace {

TEST(AlertOneLineTest, PrintsTheTwentyOneFieldsInDeclarationOrder) {
  Alert a;
  a.AlertID = 12345;
  a.Code = -7;
  a.Source = "Agent";
  a.Title = "Disk full";
  a.Severity = "Critical";
  a.Created.unixSeconds = 1614592800;  // 2021-03-01 10:00:00 UTC
  a.Created.nanos = 250000000;
  a.DeviceGUID = "g-1";
  a.Archived = true;
  a.AlertCategoryID = "Disk";
  a.DeviceName = "PC-1";
  a.CustomerID = 3;
  a.CustomerName = "ACME";
  a.PollingCyclesCount = 2;
  // Empty texts leave two blanks in a row, unset times print as year 1, and 250000000 ns shortens
  // to .25.
  EXPECT_EQ(alertOneLine(a),
            "{12345 -7 Agent Disk full Critical 2021-03-01 10:00:00.25 +0000 UTC "
            "0001-01-01 00:00:00 +0000 UTC g-1  true Disk 0001-01-01 00:00:00 +0000 UTC 0  "
            "PC-1 3  ACME 0  2}");
}

}  // namespace
}  // namespace atera
