// The collector of the `atera_alert` family: one sample of value 1 per open Atera alert, built
// by a collection pass, with its creation time in `atera_alert_created_timestamp_seconds`, and
// beside them the exporter's own families about that pass and about the upstream requests.
// Simultaneous collect calls share one pass, and a recent pass may be reused (see shared_pass.h).
// A scrape that must not block while a pass runs obtains its share first (obtainOrJoin) and
// shows it through a ShownPass around its gathering.
//
// Thread-safe: collect and obtainOrJoin may be called from any number of scrapes at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "alerts/delete_queue.h"
#include "alerts/shared_pass.h"
#include "base/settings.h"
#include "base/zone.h"
#include "metrics/collector.h"
#include "upstream/http_client.h"
#include "upstream/request_budget.h"
#include "upstream/request_counts.h"

namespace atera {

inline constexpr const char* kAteraAlertName = "atera_alert";
inline constexpr const char* kAteraAlertHelp = "Shows atera alerts occured and open";
// The variable labels of `atera_alert`, in descriptor order.
inline const std::vector<std::string>& ateraAlertLabels() {
  static const std::vector<std::string> labels = {"host",   "customer", "severity", "category",
                                                  "ostype", "title",    "created"};
  return labels;
}

// Beside each `atera_alert` sample, with the same labels: when that alert was created.
inline constexpr const char* kAteraAlertCreatedName = "atera_alert_created_timestamp_seconds";
inline constexpr const char* kAteraAlertCreatedHelp =
    "Creation time of the open Atera alert with these labels (the instant its created label "
    "shows), in seconds since the Unix epoch; none for an alert without a creation time.";

// The exporter's own families.
inline constexpr const char* kPassDurationName = "atera_exporter_pass_duration_seconds";
inline constexpr const char* kPassListingCompleteName = "atera_exporter_pass_listing_complete";
inline constexpr const char* kPassListingChangedName = "atera_exporter_pass_listing_changed";
inline constexpr const char* kPassAlertsName = "atera_exporter_pass_alerts";
inline constexpr const char* kPassTimestampName = "atera_exporter_pass_timestamp_seconds";
inline constexpr const char* kUpstreamRequestsName = "atera_exporter_upstream_requests_total";
inline constexpr const char* kPassesName = "atera_exporter_passes_total";
inline constexpr const char* kDeletesPendingName = "atera_exporter_deletes_pending";
inline constexpr const char* kBudgetWaitName = "atera_exporter_budget_wait_seconds_total";
inline constexpr const char* kScrapesPastDeadlineName =
    "atera_exporter_scrapes_past_deadline_total";

class ateraCollector : public metrics::Collector {
 public:
  // Collects through collection passes against the upstreams of `settings`, sent through
  // `client`, whose requests are counted in `counts` (the client's own counts); reuses a pass for
  // settings.passCacheSeconds after it ended; creation times are shown in the zone `zones` loads
  // for settings.TimeZone. The collector owns Atera's request budget
  // (settings.ateraRequestsPerMinute) and the queue that sends the pruned duplicates' DELETEs
  // after each pass. `settings`, `client` and `counts` must outlive the collector.
  ateraCollector(const metrics::DescPtr& desc, const Settings& settings, ZoneLoader zones,
                 HttpClient& client, RequestCounts& counts);
  // The same around any pass (tests): `run` stands for the collection pass.
  ateraCollector(metrics::DescPtr desc, SharedPass::RunPass run, RequestCounts& counts,
                 std::chrono::steady_clock::duration reuseFor, PassClocks clocks = {});

  // Hands over `ateraAlert`, `ateraAlertCreated` and the descriptors of the exporter's own
  // families.
  void describe(metrics::DescSink& sink) override;
  // Sends the samples of the pass this scrape shows, then the exporter's own samples; returns
  // when all have been sent. The pass is the one a ShownPass of this collector binds on the
  // calling thread, else one obtained now (run, joined and waited for, or reused).
  void collect(metrics::MetricSink& sink) override;

  // The share a scrape shows, without waiting for a pass that runs: see
  // SharedPass::obtainOrJoin.
  std::optional<PassShare> obtainOrJoin(SharedPass::Joined joined) {
    return pass_.obtainOrJoin(std::move(joined));
  }

  // The outcome of the newest pass that ended normally, null before the first: what a scrape
  // shows when its deadline comes before its pass ends.
  std::shared_ptr<const PassOutcome> newestOutcome() const { return pass_.newest(); }
  // Counts one scrape answered at its deadline, from an earlier pass or without one.
  void countScrapePastDeadline() { past_deadline_.fetch_add(1, std::memory_order_relaxed); }

  // Collect calls waiting now for the pass in progress (tests and diagnostics).
  size_t waitingForPass() const { return pass_.waitingForPass(); }
  // The DELETE queue, null for a collector made around any pass.
  DeleteQueue* deletes() const { return deletes_.get(); }

  const metrics::DescPtr ateraAlert;
  // atera_alert_created_timestamp_seconds, with the labels of `ateraAlert`.
  const metrics::DescPtr ateraAlertCreated;

 private:
  void sendPassHealth(const PassOutcome& outcome, metrics::MetricSink& sink) const;

  RequestCounts& counts_;
  // Before pass_: a pass running on another thread may still use them while pass_ goes.
  std::unique_ptr<RequestBudget> budget_;  // null without a limit
  std::unique_ptr<DeleteQueue> deletes_;
  SharedPass pass_;
  const metrics::DescPtr duration_;
  const metrics::DescPtr listing_complete_;
  const metrics::DescPtr listing_changed_;
  const metrics::DescPtr alerts_;
  const metrics::DescPtr timestamp_;
  const metrics::DescPtr upstream_requests_;
  const metrics::DescPtr passes_;
  const metrics::DescPtr deletes_pending_;
  const metrics::DescPtr budget_wait_;
  const metrics::DescPtr scrapes_past_deadline_;
  std::atomic<uint64_t> past_deadline_{0};
};

// While it lives, collect calls of `collector` on the thread that made it show `share` (the first
// such call takes it; later ones obtain as usual). Made on the gathering's thread around one
// gathering; bindings nest.
class ShownPass {
 public:
  ShownPass(const ateraCollector& collector, PassShare share);
  ~ShownPass();
  ShownPass(const ShownPass&) = delete;
  ShownPass& operator=(const ShownPass&) = delete;

  // The share bound on this thread for `collector`, taken out of its binding; nothing when
  // there is none or it was taken.
  static std::optional<PassShare> take(const ateraCollector& collector);

 private:
  const ateraCollector& collector_;
  std::optional<PassShare> share_;
  ShownPass* const outer_;  // the binding this one hides, if any
};

std::shared_ptr<ateraCollector> newAteraCollector(const metrics::DescPtr& ateraAlert,
                                                  const Settings& settings, ZoneLoader zones,
                                                  HttpClient& client, RequestCounts& counts);

}  // namespace atera
