// The collector of the `atera_alert` family: one sample of value 1 per open Atera alert, built
// by a collection pass, with its creation time in `atera_alert_created_timestamp_seconds`, and
// beside them the exporter's own families about that pass and about the upstream requests. It
// only describes and renders: it runs no pass. Registered, it describes every family and sends
// the process's figures (upstream requests, the budget's wait, the DELETEs pending); a scrape's
// pass comes to its gathering as a PassSamples, which this collector renders.
//
// Thread-safe: collect and render may run for any number of scrapes at once; a PassSamples
// belongs to one gathering.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "alerts/delete_queue.h"
#include "alerts/families.h"
#include "alerts/shared_pass.h"
#include "metrics/collector.h"
#include "upstream/listing_window.h"
#include "upstream/request_budget.h"
#include "upstream/request_counts.h"

namespace atera {

class ateraCollector : public metrics::Collector {
 public:
  // Renders passes on `descs`, and beside them the upstream requests counted in `counts`, the
  // wait for `budget`, the DELETEs pending in `deletes` and the listing's `window` (each when not
  // null). The collector
  // builds none of them: whoever builds it owns them, and they must outlive it.
  ateraCollector(AlertDescs descs, RequestCounts& counts, const RequestBudget* budget,
                 const DeleteQueue* deletes, const ListingWindow* window = nullptr);

  // Hands over `ateraAlert`, `ateraAlertCreated` and the descriptors of the exporter's own
  // families.
  void describe(metrics::DescSink& sink) override;
  // Sends the figures of the process, which no pass holds: the upstream requests, the budget's
  // wait and the DELETEs pending now.
  void collect(metrics::MetricSink& sink) override;
  // Sends the families of `outcome` (as one shared set, which the gathering shows from the
  // encodings the set keeps, copying no sample), its health, and the
  // figures of the pass service that produced it: `passesRun` passes ended and `pastDeadline`
  // scrapes answered at their deadline.
  void render(const PassOutcome& outcome, uint64_t passesRun, uint64_t pastDeadline,
              metrics::MetricSink& sink) const;

  const metrics::DescPtr ateraAlert;
  // atera_alert_created_timestamp_seconds, with the labels of `ateraAlert`.
  const metrics::DescPtr ateraAlertCreated;

 private:
  RequestCounts& counts_;
  const RequestBudget* const budget_;  // null without a limit
  const DeleteQueue* const deletes_;   // null without a queue
  const ListingWindow* const window_;  // null without one (tests)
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
};

// The collector of one gathering that shows one pass: `share`, from `passes`, rendered by
// `collector` (see ateraCollector::render), which describes its families. It is handed to the
// gathering beside the registered collectors (metrics::Registry::gather), never registered.
// `collector` and `passes` must outlive it.
class PassSamples : public metrics::Collector {
 public:
  PassSamples(const ateraCollector& collector, const SharedPass& passes, PassShare share)
      : collector_(collector), passes_(passes), share_(std::move(share)) {}

  // Nothing: the families are the collector's, described when it was registered.
  void describe(metrics::DescSink& sink) override { (void)sink; }
  void collect(metrics::MetricSink& sink) override {
    collector_.render(share_.outcome(), passes_.passesRun(), passes_.pastDeadline(), sink);
  }

 private:
  const ateraCollector& collector_;
  const SharedPass& passes_;
  const PassShare share_;
};

}  // namespace atera
