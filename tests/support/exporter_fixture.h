// A GoogleTest fixture that runs the real exporter as a child process against an in-process
// fake upstream, and scrapes it over loopback. Each test owns its fixture; the fake answers on
// its own threads, the rest belongs to the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "exporter_process.h"
#include "fake_upstream.h"
#include "raw_http.h"
#include "support.h"

namespace atera::testing {

inline constexpr const char* kApiKey = "e2e-key-4f2a9c";
inline constexpr const char* kEsUser = "e2e-user";
inline constexpr const char* kEsPassword = "e2e-pass-77ab";

// One alert object of the listing, with the fields the exporter reads.
inline std::string alertJson(int64_t id, const std::string& title, const std::string& device,
                             const std::string& guid, const std::string& created,
                             const std::string& customer = "ACME",
                             const std::string& severity = "Critical",
                             const std::string& category = "Disk") {
  return "{\"AlertID\":" + std::to_string(id) + ",\"Title\":\"" + title + "\",\"Severity\":\"" +
         severity + "\",\"Created\":\"" + created + "\",\"DeviceGuid\":\"" + guid +
         "\",\"AlertCategoryID\":\"" + category + "\",\"DeviceName\":\"" + device +
         "\",\"CustomerName\":\"" + customer + "\",\"Archived\":false,\"TicketID\":0}";
}

inline std::string agentJson(const std::string& guid, const std::string& os) {
  return "{\"DeviceGuid\":\"" + guid + "\",\"OSType\":\"" + os + "\"}";
}

class ExporterTest : public ::testing::Test {
 protected:
  ExporterTest() : ExporterTest(fake::FakeOptions{}) {}
  // A fake with these options (the credentials are the fixture's).
  explicit ExporterTest(fake::FakeOptions options) { newFake(std::move(options)); }

  // Stops the exporter, if any, and replaces the fake with a fresh one with these options (the
  // credentials are the fixture's), for a table whose rows each start from scratch.
  void newFake(fake::FakeOptions options = {}) {
    exporter_.reset();
    options.api_key = kApiKey;
    options.es_user = kEsUser;
    options.es_password = kEsPassword;
    fake_ = std::make_unique<fake::FakeUpstream>(options);
  }

  void setData(const std::string& alerts, const std::string& agents) {
    std::string error;
    ASSERT_TRUE(
        fake_->loadJson("{\"alerts\":[" + alerts + "],\"agents\":[" + agents + "]}", &error))
        << error;
  }

  // Starts the exporter; `env` adds to or overrides the defaults.
  void start(std::map<std::string, std::optional<std::string>> env = {}) {
    port_ = freeLoopbackPort();
    ExporterProcess::Environment full = {
        {"ATERA_KEY", kApiKey},
        {"ELASTICSEARCH_USER", kEsUser},
        {"ELASTICSEARCH_PASSWORD", kEsPassword},
        {"ATERA_URL", fake_->baseUrl()},
        {"ELASTICSEARCH_URL", fake_->baseUrl()},
        {"TIME_ZONE", std::nullopt},
    };
    for (auto& [k, v] : env) full[k] = v;
    exporter_ = std::make_unique<ExporterProcess>(exporterBinary(), dir_.path(), port_, full);
    ASSERT_TRUE(
        exporter_->waitForStderr("Server start and listen on port", std::chrono::seconds(20)))
        << exporter_->stderrText();
    // The start line comes before listening: wait until the port accepts.
    if (exporter_->waitListening(std::chrono::seconds(4))) return;
    FAIL() << "exporter never listened: " << exporter_->stderrText();
  }

  RawResponse scrape(const std::string& extraHeaders = "") {
    RawConnection c(port_, 60);
    EXPECT_TRUE(c.connected());
    c.send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extraHeaders +
           "\r\n");
    std::optional<RawResponse> r = c.read();
    EXPECT_TRUE(r.has_value()) << exporter_->stderrText();
    return r.value_or(RawResponse{});
  }

  // The `atera_alert` sample lines of an exposition, in order.
  static std::vector<std::string> alertLines(const std::string& body) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < body.size()) {
      size_t end = body.find('\n', pos);
      if (end == std::string::npos) end = body.size();
      std::string line = body.substr(pos, end - pos);
      if (line.rfind("atera_alert{", 0) == 0) lines.push_back(line);
      pos = end + 1;
    }
    return lines;
  }

  // The value of the sample line that starts with `series` and a blank (a family name, or a name
  // with its labels as the exposition writes them), if there is one.
  static std::optional<double> sampleValue(const std::string& body, const std::string& series) {
    const std::string head = series + " ";
    size_t pos = 0;
    if (body.compare(0, head.size(), head) != 0) {
      pos = body.find("\n" + head);
      if (pos == std::string::npos) return std::nullopt;
      ++pos;
    }
    const size_t start = pos + head.size();
    const size_t end = body.find('\n', start);
    return std::stod(body.substr(start, end == std::string::npos ? end : end - start));
  }

  std::vector<testserver::RecordedRequest> upstreamRequests(const std::string& method,
                                                            const std::string& prefix) {
    std::vector<testserver::RecordedRequest> out;
    for (auto& r : fake_->server().requests()) {
      if (r.method == method && r.target.rfind(prefix, 0) == 0) out.push_back(r);
    }
    return out;
  }

  // The exporter sends its DELETEs after the scrape is answered: waits (at most 20 s) until the
  // fake has seen `n` of them, and returns how many it saw.
  size_t waitForDeletes(size_t n) {
    size_t seen = 0;
    for (int i = 0; i < 2000; ++i) {
      seen = upstreamRequests("DELETE", "/api/v3/alerts/").size();
      if (seen >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A moment more shows a DELETE too many.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return upstreamRequests("DELETE", "/api/v3/alerts/").size();
  }

  static size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
  }

  TempDir dir_;
  std::unique_ptr<fake::FakeUpstream> fake_;
  std::unique_ptr<ExporterProcess> exporter_;
  int port_ = 0;
};

}  // namespace atera::testing
