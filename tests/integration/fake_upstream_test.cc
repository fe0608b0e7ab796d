// The fake upstream's latency per role: Atera's paths and Elasticsearch's agent documents each
// take their own latency when it is set, and the common one otherwise.
#include "fake_upstream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace atera::fake {
namespace {

using std::chrono::milliseconds;

TEST(FakeUpstream, EachRoleTakesItsOwnLatencyOrTheCommonOne) {
  struct Case {
    const char* name;
    std::optional<milliseconds> atera;
    std::optional<milliseconds> es;
    const char* target;
    milliseconds want;
  };
  const Case cases[] = {
      {"listing, no role latency", std::nullopt, std::nullopt,
       "/api/v3/alerts?itemsInPage=50&alertStatus=Open", milliseconds(7)},
      {"listing, Atera's", milliseconds(150), milliseconds(5),
       "/api/v3/alerts?itemsInPage=50&alertStatus=Open&page=3", milliseconds(150)},
      {"DELETE path, Atera's", milliseconds(150), milliseconds(5), "/api/v3/alerts/1000042",
       milliseconds(150)},
      {"agent document, Elasticsearch's", milliseconds(150), milliseconds(5),
       "/atera-agents/_doc/0badf00d-0000-4000-8000-000000000001", milliseconds(5)},
      {"agent document, only Atera's set", milliseconds(150), std::nullopt, "/atera-agents/_doc/g1",
       milliseconds(7)},
      {"listing, only Elasticsearch's set", std::nullopt, milliseconds(5), "/api/v3/alerts",
       milliseconds(7)},
      {"zero for a role is kept", milliseconds(0), std::nullopt, "/api/v3/alerts/1",
       milliseconds(0)},
      {"other path, common", milliseconds(150), milliseconds(5), "/elsewhere", milliseconds(7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOptions options;
    options.latency = milliseconds(7);
    options.atera_latency = c.atera;
    options.es_latency = c.es;
    EXPECT_EQ(roleLatency(options, c.target), c.want);
  }
}

}  // namespace
}  // namespace atera::fake
