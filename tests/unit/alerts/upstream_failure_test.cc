// The one place a request without an answer is dealt with: its line, then the end of the process
// or, when the operator chose to go on, nothing more.
#include "alerts/upstream_failure.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support.h"

namespace atera {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

struct Case {
  const char* name;
  HttpFailure failure;
  // Expected text without the log stamp before it or the newline after it; the tests add both.
  std::string line;
};

// Both tests walk this one table, so exiting and continuing are held to the same text. Only the
// time-out line ends with a setting's name, only the bad URL starts with "parse" instead of the
// method, and a password becomes three asterisks while its user name stays: u:hunter2@h gives
// u:***@h.
std::vector<Case> cases() {
  using Kind = HttpFailure::Kind;
  return {
      {"refused GET",
       {Kind::kTransport, HttpMethod::kGet, "http://h:1/x", "connection refused"},
       "Get \"http://h:1/x\": connection refused"},
      {"reset DELETE",
       {Kind::kTransport, HttpMethod::kDelete, "https://h/api/v3/alerts/7", "reset by peer"},
       "Delete \"https://h/api/v3/alerts/7\": reset by peer"},
      {"time-out names its setting",
       {Kind::kTimeout, HttpMethod::kGet, "http://h/a", "timeout: no complete answer within 2 s"},
       "Get \"http://h/a\": timeout: no complete answer within 2 s (UPSTREAM_TIMEOUT_SECONDS)"},
      {"unparsable URL",
       {Kind::kBadUrl, HttpMethod::kGet, "http://[::1/x", "bad port"},
       "parse \"http://[::1/x\": bad port"},
      {"password hidden",
       {Kind::kTransport, HttpMethod::kGet, "http://u:hunter2@h/x", "refused"},
       "Get \"http://u:***@h/x\": refused"},
  };
}

TEST(UpstreamFailureTest, ExitWritesTheLineAndEndsWithStatusOne) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(upstreamFailureLine(c.failure), c.line);
    // The call runs in a child process, so its exit doesn't end the test run. The pattern is
    // searched for in the child's stderr, hence the anchors: output before or after the line
    // fails. Escaping keeps the brackets, dots and asterisks of the URLs literal.
    EXPECT_EXIT(
        onUpstreamFailure(c.failure, UpstreamFailureMode::kExit), ::testing::ExitedWithCode(1),
        "^" + std::string(testing::kLogStampPattern) + testing::escapeRegex(c.line) + "\n$");
  }
}

TEST(UpstreamFailureTest, ContinueWritesTheSameLineAndReturns) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    CaptureStderr();
    onUpstreamFailure(c.failure, UpstreamFailureMode::kContinue);
    const std::string log = GetCapturedStderr();
    // regex_match must cover the whole capture, so a second line would fail here without anchors.
    EXPECT_TRUE(std::regex_match(log, std::regex(std::string(testing::kLogStampPattern) +
                                                 testing::escapeRegex(c.line) + "\n")))
        << log;
  }
}

}  // namespace
}  // namespace atera
