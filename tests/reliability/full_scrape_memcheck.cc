// One whole scrape inside this process (registry, exposition handler, alert collector, outbound
// client) against the fake upstream, pruning and failed lookups included. Ending normally lets
// LeakSanitizer (the ASan build) and valgrind's memcheck (scripts/test.sh --valgrind) account
// for every allocation of the scrape.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "alerts/collection_pass.h"
#include "alerts/collector.h"
#include "alerts/shared_pass.h"
#include "base/settings.h"
#include "fake_settings.h"
#include "fake_upstream.h"
#include "metrics/handler.h"
#include "metrics/registry.h"

namespace atera {
namespace {

TEST(FullScrapeTest, AnswersWithEverySampleAndReleasesWhatItTook) {
  fake::FakeOptions options;
  options.api_key = "memcheck-key";
  options.es_user = "memcheck-user";
  options.es_password = "memcheck-password";
  fake::FakeUpstream fake(options);
  // Two pages, one duplicate to delete, one device without a document.
  std::string alerts, agents;
  for (int i = 1; i <= 60; ++i) {
    if (i > 1) alerts += ",";
    int device = i == 60 ? 1 : i;  // alert 60 copies alert 1
    alerts += "{\"AlertID\":" + std::to_string(i) + ",\"Title\":\"T" + std::to_string(device) +
              "\",\"Severity\":\"Warning\",\"Created\":\"2021-07-14T07:05:00.5Z\","
              "\"DeviceGuid\":\"g-" +
              std::to_string(device) + "\",\"DeviceName\":\"PC-" + std::to_string(device) +
              "\",\"CustomerName\":\"ACME\"}";
    if (i < 59)
      agents += std::string(i > 1 ? "," : "") + "{\"DeviceGuid\":\"g-" + std::to_string(i) +
                "\",\"OSType\":\"Windows\"}";
  }
  std::string error;
  ASSERT_TRUE(fake.loadJson("{\"alerts\":[" + alerts + "],\"agents\":[" + agents + "]}", &error))
      << error;

  const Settings settings = testing::settingsFor(fake);

  metrics::Registry registry;
  RequestCounts counts;
  HttpClientOptions clientOptions = HttpClientOptions::fromEnvironment();
  clientOptions.counts = &counts;
  HttpClient client(clientOptions);
  DeleteQueue deletes(client, settings.AteraAPIURL, settings.AteraAPIKEY, nullptr);
  const AlertDescs descs = newAlertDescs();
  SharedPass passes(collectionPasses(client, settings, ZoneLoader::fromEnvironment(), descs,
                                     PassUpstreams{nullptr, deletes}),
                    std::chrono::seconds(0));
  auto collector = std::make_shared<ateraCollector>(descs, counts, nullptr, &deletes);
  registry.mustRegister(collector);
  auto handler = metrics::newExpositionHandler(registry);
  // One scrape as the metrics route serves it: a pass of its own, shown by its gathering.
  auto scrape = [&](const HttpRequest& request) {
    std::optional<PassShare> share = passes.obtainOrJoin(
        [](const PassShare&) { ADD_FAILURE() << "no other scrape runs a pass"; });
    EXPECT_TRUE(share.has_value());
    if (!share.has_value()) return HttpResponse{};
    PassSamples shown(*collector, passes, std::move(*share));
    metrics::Collector* const extra[] = {&shown};
    return handler->serve(request, extra);
  };
  HttpRequest request;
  request.method = "GET";
  request.target = "/metrics";
  request.headers = {{"Accept-Encoding", "gzip"}};
  HttpResponse first = scrape(request);
  ASSERT_EQ(first.status, 200) << first.body;
  // The DELETE goes after the answer; a listing while it lands would see its pages shift.
  deletes.waitIdle();
  request.headers.clear();
  HttpResponse second = scrape(request);
  ASSERT_EQ(second.status, 200) << second.body;
  size_t samples = 0;
  for (size_t p = second.body.find("\natera_alert{"); p != std::string::npos;
       p = second.body.find("\natera_alert{", p + 1)) {
    ++samples;
  }
  EXPECT_EQ(samples, 59u);
  EXPECT_EQ(fake.deletedIds().size(), 1u);
}

}  // namespace
}  // namespace atera
