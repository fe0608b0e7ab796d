// The collector of the `atera_alert` family: one sample of value 1 per open Atera alert, built
// by a collection pass, with its creation time in `atera_alert_created_timestamp_seconds`, and
// beside them the exporter's own families about that pass and about the upstream requests.
// Simultaneous collect calls share one pass, and a recent pass may be reused (see shared_pass.h).
// A scrape that must not block while a pass runs obtains its share first (obtainOrJoin) and
// hands it to its gathering as a ShownPass.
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
#include "alerts/families.h"
#include "alerts/shared_pass.h"
#include "base/settings.h"
#include "base/zone.h"
#include "metrics/collector.h"
#include "upstream/http_client.h"
#include "upstream/listing_window.h"
#include "upstream/request_budget.h"
#include "upstream/request_counts.h"

namespace atera {

class ateraCollector : public metrics::Collector {
 public:
  // Shows the passes `run` makes (see SharedPass, with `reuseFor` and `clocks`) on `descs`, and
  // beside them the upstream requests counted in `counts`, the wait for `budget` and the DELETEs
  // pending in `deletes` (each when not null). The collector builds none of them: whoever builds
  // it owns them, and they must outlive it and every pass `run` makes.
  ateraCollector(AlertDescs descs, SharedPass::RunPass run,
                 std::chrono::steady_clock::duration reuseFor, RequestCounts& counts,
                 const RequestBudget* budget, const DeleteQueue* deletes,
                 const ListingWindow* window = nullptr, PassClocks clocks = {});

  // Hands over `ateraAlert`, `ateraAlertCreated` and the descriptors of the exporter's own
  // families.
  void describe(metrics::DescSink& sink) override;
  // Sends the samples of a pass obtained now (run, joined and waited for, or reused), then the
  // exporter's own samples; returns when all have been sent.
  void collect(metrics::MetricSink& sink) override;
  // The same showing the pass of a ShownPass of this collector that the gathering carries, when
  // it has one (the first gathering's collect takes it).
  void collectWith(metrics::MetricSink& sink, const metrics::GatheringContext& context) override;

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
  const metrics::DescPtr ateraAlert;
  // atera_alert_created_timestamp_seconds, with the labels of `ateraAlert`.
  const metrics::DescPtr ateraAlertCreated;

 private:
  void show(const PassShare& share, metrics::MetricSink& sink);
  void sendPassHealth(const PassOutcome& outcome, metrics::MetricSink& sink) const;

  RequestCounts& counts_;
  const RequestBudget* const budget_;  // null without a limit
  const DeleteQueue* const deletes_;   // null without a queue
  const ListingWindow* const window_;  // null without one (tests)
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
  const metrics::DescPtr listing_window_;
  const metrics::DescPtr scrapes_past_deadline_;
  std::atomic<uint64_t> past_deadline_{0};
};

// The pass one scrape shows, which its gathering carries (metrics::GatheringContext) to the
// collector it is for.
struct ShownPass {
  const ateraCollector* collector = nullptr;
  std::optional<PassShare> share;  // taken by that collector's first collect
};

}  // namespace atera
