/*
 * Drives the exposition handler with hand-built requests and checks the status, headers and body
 * of its answers, in text and protobuf, plain and gzip-compressed. Several tests register a
 * collector whose lambda can be made to fail, block or send a duplicate, then read the effect in
 * the answer. The handler's own families appear in the same bodies: a scrape is in flight while it
 * is gathered but is counted only afterwards, so the expected counts depend on the order of the
 * serve calls. The last test runs two registries side by side, one sending samples singly and one
 * as a shared set, and compares their answers byte for byte.
 */
#include "metrics/handler.h"

#include <gmock/gmock.h>
#include <google/protobuf/io/coded_stream.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "gunzip.h"
#include "metrics/exposition.h"
#include "metrics/negotiation.h"
#include "metrics/proto_format.h"
#include "test_collectors.h"

namespace atera::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Must stay defined above kFormats, which keeps this string's c_str(): namespace-scope objects of
// one source file that need run-time initialisation get it in order of definition.
const std::string kDelimited =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";

HttpRequest request(std::vector<std::pair<std::string, std::string>> headers = {},
                    std::string method = "GET") {
  return HttpRequest{std::move(method), "/metrics", std::move(headers)};
}

// Matches the name with its exact case and returns the first hit, or null when there is none. The
// pointer leads into the response, so it is valid only while that response lives and is unchanged.
const std::string* headerOf(const HttpResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

// A registry with one gauge family whose collector can be switched to produce a duplicate.
struct Fixture {
  Registry registry;
  // Atomic, like the counter below, so that a test can switch it while the collector may run on
  // another thread.
  std::atomic<bool> duplicate{false};
  std::atomic<int> collects{0};
  DescPtr desc = newDesc("atera_test_level", "A level.", {"k"});
  std::shared_ptr<ExpositionHandler> handler;

  Fixture() {
    // The lambda keeps the fixture's address, so the fixture must stay where it was built; its
    // atomic members already rule out copying.
    registry.mustRegister(testing::makeCollector({desc}, [this](MetricSink& s) {
      ++collects;
      s.send(mustNewConstMetric(desc, ValueType::kGauge, 1, {"a"}));
      // Same name and label but another value: a duplicate is recognised by its labels, so the
      // value 2 does not make it a different sample.
      if (duplicate) s.send(mustNewConstMetric(desc, ValueType::kGauge, 2, {"a"}));
    }));
    handler = newExpositionHandler(registry);
  }
};

TEST(ExpositionHandlerTest, FormatAndContentTypeByAccept) {
  struct Case {
    // No value means that the request has no Accept header at all, which is a different case from
    // a header naming a type the handler does not offer; both end in the text format.
    std::optional<std::string> accept;
    Format format;
  };
  const Case cases[] = {
      {std::nullopt, Format::kText},
      {"text/html", Format::kText},
      {kDelimited, Format::kProtoDelimited},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text",
       Format::kProtoText},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=compact-text",
       Format::kProtoCompactText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept.value_or("(none)"));
    // A new fixture for each case starts the handler's counters at 0 again and leaves no buffers
    // from the previous format.
    Fixture f;
    HttpRequest req = request();
    if (c.accept) req.headers.emplace_back("Accept", *c.accept);
    HttpResponse r = f.handler->serve(req);
    EXPECT_EQ(r.status, 200);
    // Has to stop the test when the header is missing, because the next line dereferences the
    // pointer.
    ASSERT_NE(headerOf(r, "Content-Type"), nullptr);
    EXPECT_EQ(*headerOf(r, "Content-Type"), contentType(c.format));
    EXPECT_EQ(headerOf(r, "Content-Encoding"), nullptr);
    switch (c.format) {
      case Format::kText:
        EXPECT_THAT(r.body,
                    HasSubstr("# TYPE atera_test_level gauge\natera_test_level{k=\"a\"} 1\n"));
        break;
      case Format::kProtoDelimited:
        EXPECT_THAT(r.body, HasSubstr("atera_test_level"));
        // The delimited form is binary: the family name can be found among its bytes, but the text
        // format's comment lines must not be there.
        EXPECT_EQ(r.body.find("# TYPE"), std::string::npos);
        break;
      // The two protobuf text forms differ in layout, so the check uses a piece that both contain.
      case Format::kProtoText:
      case Format::kProtoCompactText:
        EXPECT_THAT(r.body, HasSubstr("name: \"atera_test_level\""));
        break;
    }
  }
}

TEST(ExpositionHandlerTest, GzipWhenAcceptedEvenWithWeightZero) {
  // The second value pins that a weight of zero does not turn compression off: gzip is used as
  // soon as it is named, even after another encoding.
  for (const char* encoding : {"gzip", "deflate, gzip;q=0"}) {
    SCOPED_TRACE(encoding);
    Fixture f;
    // Must come before the compressed scrape: it sees a count of 0, and having been counted itself
    // it makes the next body show 1.
    HttpResponse plain = f.handler->serve(request());
    HttpResponse r = f.handler->serve(request({{"Accept-Encoding", encoding}}));
    ASSERT_EQ(r.status, 200);
    ASSERT_NE(headerOf(r, "Content-Encoding"), nullptr);
    EXPECT_EQ(*headerOf(r, "Content-Encoding"), "gzip");
    EXPECT_EQ(*headerOf(r, "Content-Type"), contentType(Format::kText));
    std::string body = gunzip(r.body);
    EXPECT_THAT(body, HasSubstr("atera_test_level{k=\"a\"} 1\n"));
    // The same exposition as uncompressed, but for the counter that has counted one more.
    EXPECT_THAT(body, HasSubstr("promhttp_metric_handler_requests_total{code=\"200\"} 1\n"));
    EXPECT_THAT(plain.body, HasSubstr("promhttp_metric_handler_requests_total{code=\"200\"} 0\n"));
  }
}

// The text exposition without the handler's own families.
std::string withoutScrapeFamilies(const std::string& text) {
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    // The family's name stands in its HELP and TYPE lines as well as in its samples, so this one
    // test removes them together.
    if (line.find("promhttp_") == std::string::npos) out += line + "\n";
  }
  return out;
}

// The first family of a delimited protobuf exposition, as text; empty when there is none.
std::string firstFamily(const std::string& body) {
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(body.data()),
                                            static_cast<int>(body.size()));
  uint32_t size;
  if (!in.ReadVarint32(&size)) return "";
  // Each message follows its length as a varint. Without the limit the parser would read on past
  // the first family into the length and bytes of the next one.
  in.PushLimit(static_cast<int>(size));
  io::prometheus::client::MetricFamily family;
  if (!family.ParseFromCodedStream(&in)) return "";
  return family.DebugString();
}

// The buffers and gzip stream kept between scrapes: every compressed answer of a sequence
// (text and protobuf, growing and shrinking, with a failed scrape between) is the plain answer
// of that moment, with nothing left over from the one before.
TEST(ExpositionHandlerTest, SuccessiveScrapesShareNothingButTheirBuffers) {
  Registry registry;
  auto desc = newDesc("atera_test_level", "A level.", {"k"});
  std::atomic<int> width{1};
  std::atomic<bool> fail{false};
  registry.mustRegister(testing::makeCollector({desc}, [&](MetricSink& s) {
    for (int i = 0; i < width; ++i) {
      s.send(mustNewConstMetric(desc, ValueType::kGauge, i, {"key" + std::to_string(i)}));
    }
    // Thrown after the samples were sent, so a failing scrape has already handed over part of its
    // data when it stops.
    if (fail) throw std::runtime_error("down");
  }));
  auto handler = newExpositionHandler(registry);
  struct Step {
    int width;
    bool proto;
    bool fail;
  };
  // The drop from 2000 samples to 1 would show stale bytes if a kept buffer were not cut to its
  // new size. The failing step puts an error answer between good ones, and the step of width 0
  // leaves the collector's family without samples.
  const Step steps[] = {{2000, false, false}, {1, false, false}, {500, true, false},
                        {3, false, true},     {0, true, false},  {40, false, false}};
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    width = steps[i].width;
    fail = steps[i].fail;
    std::vector<std::pair<std::string, std::string>> headers;
    if (steps[i].proto) headers.emplace_back("Accept", kDelimited);
    // Built before the gzip header is added below, so this request stays uncompressed while both
    // share the same Accept choice.
    const HttpResponse plain = handler->serve(request(headers));
    headers.emplace_back("Accept-Encoding", "gzip");
    const HttpResponse zipped = handler->serve(request(headers));
    ASSERT_EQ(zipped.status, plain.status);
    // An error answer is not compressed even when gzip was asked for, so the two bodies are
    // compared as they are and must not go through gunzip.
    if (plain.status != 200) {
      EXPECT_EQ(zipped.body, plain.body);
      continue;
    }
    // Equal but for the scrape counter, which counted the plain scrape in between.
    const std::string unzipped = gunzip(zipped.body);
    if (steps[i].proto) {
      // Only the first family is compared, because the scrape counter differs by one and sorts
      // later. With width 0 the first family is the handler's in-flight gauge, which is 1 in both
      // answers as the scrapes run one after the other.
      EXPECT_EQ(firstFamily(unzipped), firstFamily(plain.body));
    } else {
      EXPECT_EQ(withoutScrapeFamilies(unzipped), withoutScrapeFamilies(plain.body));
    }
    if (steps[i].width > 0) {
      // Two answers could agree and still both lack samples. The highest key, key1999 for a width
      // of 2000, shows that this step's own samples arrived.
      EXPECT_THAT(steps[i].proto ? firstFamily(unzipped) : unzipped,
                  HasSubstr("key" + std::to_string(steps[i].width - 1)));
    }
  }
}

TEST(ExpositionHandlerTest, GzipAlsoForProtobuf) {
  Fixture f;
  // The second header name is in lower case on purpose: header names are matched whatever their
  // case.
  HttpResponse r = f.handler->serve(request({{"Accept", kDelimited}, {"accept-encoding", "gzip"}}));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(*headerOf(r, "Content-Encoding"), "gzip");
  std::string body = gunzip(r.body);
  // Repeats the steps of firstFamily with assertions, so that a failure tells the length prefix
  // from the message itself.
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(body.data()),
                                            static_cast<int>(body.size()));
  uint32_t size;
  ASSERT_TRUE(in.ReadVarint32(&size));
  in.PushLimit(static_cast<int>(size));
  io::prometheus::client::MetricFamily family;
  ASSERT_TRUE(family.ParseFromCodedStream(&in));
  EXPECT_EQ(family.name(), "atera_test_level");
}

TEST(ExpositionHandlerTest, GatheringErrorGives500WithTheErrorText) {
  Fixture f;
  f.duplicate = true;
  // Asks for protobuf and gzip, yet the error must come back as uncompressed plain text: neither
  // choice applies to a failed scrape.
  HttpResponse r = f.handler->serve(request({{"Accept", kDelimited}, {"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(r.status, 500);
  // Compares the whole list, so an extra header such as Content-Encoding, or another order, fails
  // too.
  EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                           {"Content-Type", "text/plain; charset=utf-8"},
                           {"X-Content-Type-Options", "nosniff"}}));
  // The sample named is the second one, with value 2: the first was accepted and the repeat is
  // what gets reported.
  EXPECT_EQ(r.body,
            "An error has occurred while serving metrics:\n\n"
            R"(collected metric "atera_test_level" { label:<name:"k" value:"a" > )"
            R"(gauge:<value:2 > } was collected before with the same name and label values)"
            "\n");
}

TEST(ExpositionHandlerTest, ScrapeCounterAndInFlightGauge) {
  Fixture f;
  // The first scrape: every code at 0, the scrape itself in flight.
  HttpResponse first = f.handler->serve(request());
  EXPECT_THAT(first.body,
              HasSubstr("# HELP promhttp_metric_handler_requests_total Total number of scrapes by "
                        "HTTP status code.\n"
                        "# TYPE promhttp_metric_handler_requests_total counter\n"
                        "promhttp_metric_handler_requests_total{code=\"200\"} 0\n"
                        "promhttp_metric_handler_requests_total{code=\"500\"} 0\n"
                        "promhttp_metric_handler_requests_total{code=\"503\"} 0\n"));
  EXPECT_THAT(first.body,
              HasSubstr("# HELP promhttp_metric_handler_requests_in_flight Current number of "
                        "scrapes being served.\n"
                        "# TYPE promhttp_metric_handler_requests_in_flight gauge\n"
                        "promhttp_metric_handler_requests_in_flight 1\n"));
  f.duplicate = true;
  // A failed scrape counts under its own code, and the switch is turned back straight after so
  // that the later scrapes succeed.
  EXPECT_EQ(f.handler->serve(request()).status, 500);
  f.duplicate = false;
  f.handler->serve(request({}, "HEAD"));
  HttpResponse later = f.handler->serve(request());
  // 200: the first scrape and the HEAD one, not this one; 500: the failed one.
  EXPECT_THAT(later.body, HasSubstr("promhttp_metric_handler_requests_total{code=\"200\"} 2\n"
                                    "promhttp_metric_handler_requests_total{code=\"500\"} 1\n"
                                    "promhttp_metric_handler_requests_total{code=\"503\"} 0\n"));
  EXPECT_THAT(later.body, HasSubstr("promhttp_metric_handler_requests_in_flight 1\n"));
  // Four serve calls and four runs: the failed scrape ran the collector as well, and registering
  // it did not.
  EXPECT_EQ(f.collects.load(), 4);  // HEAD gathered too
}

// The first scrape is held inside its gathering while a second one runs: the second sees both
// in flight.
TEST(ExpositionHandlerTest, InFlightCountsSimultaneousScrapes) {
  Registry registry;
  std::promise<void> entered;
  // The collector may wait on a shared future, while the test thread keeps the promise and decides
  // when the first scrape goes on.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  auto d = newDesc("atera_test_gate", "Gate.", {});
  registry.mustRegister(testing::makeCollector({d}, [&](MetricSink& s) {
    // The atomic increment lets exactly one call see 0. The branch is also needed for the promise,
    // since setting its value a second time would throw.
    if (calls++ == 0) {
      entered.set_value();
      // Bounded, so a release that never comes delays the test instead of hanging it.
      released.wait_for(std::chrono::seconds(20));
    }
    s.send(mustNewConstMetric(d, ValueType::kGauge, 1, {}));
  }));
  auto handler = newExpositionHandler(registry);
  HttpResponse held;
  std::thread first([&] { held = handler->serve(request()); });
  // Waits until the first scrape is known to be inside its gathering; without this the second
  // could finish before the first began and show 1.
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  HttpResponse second = handler->serve(request());
  release.set_value();
  // The join must come before held is read, because the other thread writes it.
  first.join();
  EXPECT_THAT(second.body, HasSubstr("promhttp_metric_handler_requests_in_flight 2\n"));
  // Checks only that the family is there: its number depends on when, during the held gathering,
  // the gauge was read.
  EXPECT_THAT(held.body, HasSubstr("# TYPE promhttp_metric_handler_requests_in_flight gauge\n"));
  // Both earlier scrapes have ended, so the gauge is back to this scrape alone and the counter
  // shows the two of them.
  HttpResponse after = handler->serve(request());
  EXPECT_THAT(after.body, HasSubstr("promhttp_metric_handler_requests_in_flight 1\n"));
  EXPECT_THAT(after.body, HasSubstr("promhttp_metric_handler_requests_total{code=\"200\"} 2\n"));
}

TEST(ExpositionHandlerTest, HandlersOfOneRegistryShareTheirFamilies) {
  Fixture f;
  auto second = newExpositionHandler(f.registry);  // would be refused if registered again
  f.handler->serve(request());
  // The count of 1 is the scrape served by the first handler, which shows that the two add to the
  // same counter and not to one each.
  HttpResponse r = second->serve(request());
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("promhttp_metric_handler_requests_total{code=\"200\"} 1\n"));
}

TEST(ExpositionHandlerTest, CreationRegistersBothFamilies) {
  Registry registry;
  auto handler = newExpositionHandler(registry);
  std::string error;
  // Carries the name of the handler's gauge with another help text. Its refusal shows that
  // creating the handler registered the name, before any request was served.
  auto clash = testing::makeCollector(
      {newDesc("promhttp_metric_handler_requests_in_flight", "Other help.", {})});
  EXPECT_FALSE(registry.registerCollector(clash, &error));
  // Gathers from the registry directly, with no scrape being served, so the gauge is 0 here where
  // a served body shows at least 1.
  auto r = registry.gather();
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.families.size(), 2u);
  EXPECT_EQ(r.families[0].name, "promhttp_metric_handler_requests_in_flight");
  EXPECT_EQ(r.families[0].type, FamilyType::kGauge);
  EXPECT_EQ(r.families[0].metrics[0].value, 0);
  EXPECT_EQ(r.families[1].name, "promhttp_metric_handler_requests_total");
  EXPECT_EQ(r.families[1].type, FamilyType::kCounter);
}

TEST(ExpositionHandlerTest, NoAlertsMeansNoAlertLines) {
  Registry registry;
  auto d = testing::ateraAlertDesc();
  // The collector describes its family but sends nothing. A family without samples must leave out
  // its HELP and TYPE lines too, which the check on the bare name covers.
  registry.mustRegister(testing::makeCollector({d}, [](MetricSink&) {}));
  auto handler = newExpositionHandler(registry);
  HttpResponse r = handler->serve(request());
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, Not(HasSubstr("atera_alert")));
  EXPECT_THAT(r.body, HasSubstr("promhttp_metric_handler_requests_total"));
}

// The Accept header of each format.
const std::pair<Format, const char*> kFormats[] = {
    {Format::kText, "text/plain;version=0.0.4"},
    {Format::kProtoDelimited, kDelimited.c_str()},
    {Format::kProtoText,
     "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text"},
    {Format::kProtoCompactText,
     "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
     "encoding=compact-text"},
};

// Families handed over as one shared set answer, byte for byte, what the same samples sent one
// by one answer: in every format, gzip-compressed or not (the compressed bytes themselves
// compared), scrape after scrape from the set's kept encodings, whether the set's families come
// first (a large set then serves the gzip state it keeps), around others or among samples of the
// same name, and with the errors of the checks in the same place of the same text.
TEST(ExpositionHandlerTest, ASharedSetAnswersTheBytesOfItsSamplesSentOneByOne) {
  const DescPtr alert = testing::ateraAlertDesc();
  const DescPtr created =
      newDesc("atera_alert_created_timestamp_seconds", "Created.", alert->variableLabels());
  // The names place the families around the set's two: aaa_first, atera_alert, atera_alert_b,
  // atera_alert_created_timestamp_seconds, atera_exporter_passes_total. The handler's promhttp_
  // families sort after them, so they never take the first place from the set.
  const DescPtr before = newDesc("aaa_first", "Sorts first.", {});
  const DescPtr between = newDesc("atera_alert_b", "Sorts between.", {"k"});
  const DescPtr after = newDesc("atera_exporter_passes_total", "Sorts after.", {});
  auto alerts = [&](size_t n, const std::string& tag) {
    std::vector<Metric> out;
    for (size_t i = 0; i < n; ++i) {
      // The prime 7919 shares no factor with the sizes used, so each host number comes up once,
      // out of order: for n = 3 the numbers are 0, 2, 1. The samples therefore do not arrive
      // sorted.
      const std::string host = "host-" + tag + "-" + std::to_string(i * 7919 % n);
      const std::vector<std::string> labels = {host,
                                               "Customer \"" + tag + "\"",
                                               "Critical",
                                               "Disk",
                                               "Windows",
                                               "Low disk space on C:\\ " + std::to_string(i),
                                               "2024-01-02 03:04:05 +0100 CET"};
      // Each alert adds two samples, this one at index 2i and the alert itself at 2i + 1; the
      // cases below pick samples by those positions. Eighths are exact in a double at this size,
      // so the values also test fractions.
      out.push_back(mustNewConstMetric(created, ValueType::kGauge,
                                       1.7e9 + static_cast<double>(i) / 8, labels));
      out.push_back(mustNewConstMetric(alert, ValueType::kCounter, 1, labels));
    }
    return out;
  };
  const Metric first = mustNewConstMetric(before, ValueType::kGauge, 3, {});
  const Metric middle = mustNewConstMetric(between, ValueType::kGauge, 0.5, {"x"});
  const Metric last = mustNewConstMetric(after, ValueType::kCounter, 12, {});
  std::vector<Metric> withDuplicate = alerts(3, "d");
  // Index 1 is the alert sample of i = 0, so the set repeats one of its own members.
  withDuplicate.push_back(withDuplicate[1]);
  struct Case {
    const char* name;
    std::vector<Metric> shared;
    std::vector<Metric> live;
    int status;
  };
  // alerts(601, "a")[1200] is the created sample of i = 600, whose title ends in a number the set
  // of 600 does not have, so it joins the family without a clash. alerts(600, "a")[7] is the alert
  // of i = 3, which the set also holds, so gathering fails with 500.
  const Case cases[] = {
      {"large set first", alerts(600, "a"), {last}, 200},
      {"large set alone", alerts(600, "a"), {}, 200},
      {"small set first", alerts(3, "s"), {last}, 200},
      {"set around others", alerts(600, "a"), {first, middle, last}, 200},
      {"same family live", alerts(600, "a"), {alerts(601, "a")[1200], last}, 200},
      {"same sample live", alerts(600, "a"), {alerts(600, "a")[7], last}, 500},
      {"duplicate in the set", withDuplicate, {last}, 500},
      {"empty set", {}, {last}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made once for each case and handed to every scrape of it; a new set for each scrape would
    // never reach the encodings kept from an earlier one.
    const std::shared_ptr<const SharedFamilies> set = shareSamples(c.shared);
    Registry oneByOne, shared;
    // Both collectors send the live samples first, so a clash is met at the same sample and the
    // error texts can be equal.
    oneByOne.mustRegister(testing::makeCollector({}, [&c](MetricSink& s) {
      for (const Metric& m : c.live) s.send(m);
      for (const Metric& m : c.shared) s.send(m);
    }));
    shared.mustRegister(testing::makeCollector({}, [&c, &set](MetricSink& s) {
      for (const Metric& m : c.live) s.send(m);
      s.sendFamilies(set);
    }));
    auto expected = newExpositionHandler(oneByOne);
    auto actual = newExpositionHandler(shared);
    for (int round = 0; round < 2; ++round) {
      for (const auto& [format, accept] : kFormats) {
        for (bool gzip : {false, true}) {
          SCOPED_TRACE(std::string(accept) + (gzip ? " gzip" : "") + " round " +
                       std::to_string(round));
          HttpRequest req = request({{"Accept", accept}});
          if (gzip) req.headers.emplace_back("Accept-Encoding", "gzip");
          // Each request goes once to each handler, in step, so their scrape counters agree and
          // the handler's own families can be part of the byte comparison.
          const HttpResponse want = expected->serve(req);
          const HttpResponse got = actual->serve(req);
          // Checked against the table as well, since two handlers failing in the same way would
          // otherwise pass.
          EXPECT_EQ(want.status, c.status) << want.body;
          EXPECT_EQ(got.status, want.status);
          EXPECT_EQ(got.headers, want.headers);
          // Compared as a bool so that a mismatch does not print two whole bodies; the message
          // shows at most 2000 characters, decompressed only for a 200 because error bodies are
          // plain.
          EXPECT_TRUE(got.body == want.body)
              << (gzip && got.status == 200 ? gunzip(got.body) : got.body).substr(0, 2000);
        }
      }
    }
  }
}

}  // namespace
}  // namespace atera::metrics
