// The wait a scrape allows, from Prometheus's X-Prometheus-Scrape-Timeout-Seconds header.
#include "service/scrape_deadline.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace atera {
namespace {

TEST(ScrapeDeadlineTest, TheTimeoutLessHalfASecondAndNeverLessThanHalfOfIt) {
  using std::chrono::microseconds;
  struct Case {
    std::optional<std::string> header;
    std::optional<int64_t> micros;  // nothing: no deadline
  };
  const Case cases[] = {
      {"10", 9'500'000},     {"2.5", 2'000'000},
      {"0.6", 300'000},  // 0.1 s would be less than half of 0.6 s
      {"1", 500'000},        {"1.0", 500'000},
      {"0.002", 1'000},      {"0", std::nullopt},
      {"0.0", std::nullopt}, {"-1", std::nullopt},
      {"abc", std::nullopt}, {"", std::nullopt},
      {".", std::nullopt},   {"1.2.3", std::nullopt},
      {"1e3", std::nullopt}, {"inf", std::nullopt},
      {" 10", std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.value_or("(absent)"));
    const std::optional<microseconds> got = scrapeDeadline(c.header ? &*c.header : nullptr);
    ASSERT_EQ(got.has_value(), c.micros.has_value());
    if (got) {
      EXPECT_EQ(got->count(), *c.micros);
    }
  }
  // A huge timeout is a long deadline, not an overflow.
  const std::string huge(40, '9');
  ASSERT_TRUE(scrapeDeadline(&huge).has_value());
  EXPECT_GT(scrapeDeadline(&huge)->count(), 0);
}

}  // namespace
}  // namespace atera
