// A stand-in for Atera's alert API and the Elasticsearch `atera-agents` index, served by the
// test double: the demo, the end-to-end tests and the benchmarks point the exporter at it.
//
//   GET    /api/v3/alerts?itemsInPage=N&alertStatus=Open[&page=P]   one page of open alerts
//   DELETE /api/v3/alerts/<AlertID>                                 removes that alert
//   GET    /atera-agents/_doc/<DeviceGuid>                          the agent document
//
// Requests without the expected X-Api-Key or basic credentials get 401.
//
// Thread-safe: data and overrides may be changed while the server answers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "test_server.h"

namespace atera::fake {

struct FakeOptions {
  std::string api_key = "demo-atera-key";
  std::string es_user = "demo-user";
  std::string es_password = "demo-password";
  size_t max_page_size = 50;             // pages hold min(itemsInPage, this) alerts
  std::chrono::milliseconds latency{0};  // added to every answer without blocking others
  // Per role, in place of `latency` when set: Atera's listing and DELETEs, Elasticsearch's agent
  // documents (so one fake can stand for a far Atera and a near Elasticsearch).
  std::optional<std::chrono::milliseconds> atera_latency{};
  std::optional<std::chrono::milliseconds> es_latency{};
  bool tls = false;
  unsigned short port = 0;  // 0: any free port
  bool record = true;       // keep every request for tests (off for long runs)
  int threads = 2;
};

// The latency `options` add to the answer to `target`: atera_latency for Atera's alert paths and
// es_latency for agent documents when they are set, otherwise `latency`.
std::chrono::milliseconds roleLatency(const FakeOptions& options, std::string_view target);

// Generated data: `alerts` alerts over `devices` devices, of which about `duplicate_ratio`
// are extra copies of earlier alerts; every device has an agent document.
struct GeneratedData {
  size_t alerts = 10000;
  double duplicate_ratio = 0.10;
  size_t devices = 1800;
  unsigned seed = 1;
};

class FakeUpstream {
 public:
  explicit FakeUpstream(FakeOptions options = {});
  ~FakeUpstream();

  // Replaces the data with a JSON document {"alerts": [ {Atera alert}... ],
  // "agents": [ {agent source with "DeviceGuid"}... ]}. Returns false with *error set when the
  // text is not such a document.
  bool loadJson(const std::string& text, std::string* error);
  void generate(const GeneratedData& data);

  // Base addresses for ATERA_URL and ELASTICSEARCH_URL (the same server answers both).
  std::string baseUrl() const;
  const FakeOptions& options() const { return options_; }
  testserver::TestServer& server() { return *server_; }

  // A hook consulted before the normal answer: returning a response replaces it.
  using Override =
      std::function<std::optional<testserver::Response>(const testserver::RecordedRequest&)>;
  void setOverride(Override override);

  std::vector<int64_t> deletedIds() const;
  size_t alertCount() const;

  // The list changing as Atera's other users change it, between any two requests: an alert
  // (its JSON object, with its "AlertID") opened at `position` of the list (at its end when
  // beyond), or the alert `id` resolved (it leaves the list; false when none is listed).
  void openAlert(size_t position, const std::string& alertJson);
  // The same, opened just before the alert `beforeId` as the list stands at that moment (at its
  // end when that alert is not listed).
  void openAlertBefore(int64_t beforeId, const std::string& alertJson);
  bool resolveAlert(int64_t id);
  // Added to every listing page answer from now on (a slow Atera); zero to stop.
  void setListingDelay(std::chrono::milliseconds delay);

  // From now on every connection is dropped (closed or reset) a moment after each answer, as a
  // peer that closes idle connections does; kNone to stop.
  void setDropAfterAnswers(testserver::Response::Drop drop);

  // The AlertIDs of the list now, in list order.
  std::vector<int64_t> listedIds() const;

  // When an Atera request (a listing page or a DELETE) was at the fake: from its arrival to the
  // moment its answer was due to leave (its latency and delay over). Kept while `record` is on.
  struct AteraSpan {
    std::string method;  // "GET" or "DELETE"
    std::chrono::steady_clock::time_point from, to;
  };
  std::vector<AteraSpan> ateraSpans() const;

 private:
  testserver::Response handle(const testserver::RecordedRequest& request);
  std::atomic<testserver::Response::Drop> drop_after_{testserver::Response::Drop::kNone};
  testserver::Response listAlerts(const std::string& query);
  testserver::Response deleteAlert(const std::string& id);
  testserver::Response agentDocument(const std::string& guid);
  // Both run under mutex_. A deletion only marks its alert gone (a scrape of 50,000 alerts sends
  // tens of thousands of them: erasing each from the list would cost the fake seconds of CPU on
  // the exporter's cores); the next listing drops the marked ones.
  void indexAlerts();
  void dropGoneAlerts();

  FakeOptions options_;
  std::string basic_credential_;
  mutable std::mutex mutex_;  // guards the data below and override_
  struct StoredAlert {
    int64_t id;
    std::string json;  // the alert object, serialised once
    bool gone = false;
  };
  std::vector<StoredAlert> alerts_;
  std::unordered_map<int64_t, std::vector<size_t>> positions_;  // id -> places in alerts_
  size_t gone_ = 0;                                             // alerts marked gone
  std::unordered_map<std::string, std::string> agents_;         // guid -> document body
  std::vector<int64_t> deleted_;
  std::vector<AteraSpan> spans_;
  std::chrono::milliseconds listing_delay_{0};
  Override override_;
  std::unique_ptr<testserver::TestServer> server_;
};

}  // namespace atera::fake
