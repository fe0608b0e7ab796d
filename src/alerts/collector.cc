/*
 * Turns the state of the collection passes into Prometheus samples. The constructor builds the
 * descriptors once, and `describe` announces them whatever the configuration. Samples then come by
 * two paths: `collect` reads the live counts, budget, delete queue and listing window at the
 * moment it is called, while `render` shows one finished pass from the outcome and totals its
 * caller hands in. A descriptor's label names, fixed in the constructor, decide how many values
 * those two methods must pass and in which order.
 */
#include "alerts/collector.h"

#include <utility>

namespace atera {

// `budget`, `deletes` and `window` may each be null, which `collect` checks before reading them.
// The pointers are kept and read again on later calls, so what they point at must outlive the
// collector.
ateraCollector::ateraCollector(AlertDescs descs, RequestCounts& counts, const RequestBudget* budget,
                               const DeleteQueue* deletes, const ListingWindow* window)
    : ateraAlert(std::move(descs.alert)),
      ateraAlertCreated(std::move(descs.created)),
      counts_(counts),
      budget_(budget),
      deletes_(deletes),
      window_(window),
      duration_(metrics::newDesc(kPassDurationName,
                                 "Wall time of the collection pass shown by this scrape, in "
                                 "seconds.",
                                 {})),
      listing_complete_(metrics::newDesc(kPassListingCompleteName,
                                         "1 when every page of the Atera listing of that pass "
                                         "was answered 2xx, else 0 (alerts may be missing).",
                                         {})),
      listing_changed_(metrics::newDesc(kPassListingChangedName,
                                        "1 when the pages of the Atera listing of that pass "
                                        "reported different lengths (the list changed while it "
                                        "was read, and the pages it may have moved were read "
                                        "again), else 0.",
                                        {})),
      alerts_(metrics::newDesc(kPassAlertsName,
                               "Alerts of that pass by stage: listed by Atera, repeated (one "
                               "alert seen again on another page, dropped), pruned as "
                               "duplicates, published as atera_alert samples.",
                               {"stage"})),
      timestamp_(metrics::newDesc(kPassTimestampName,
                                  "When that pass ended, in seconds since the Unix epoch.", {})),
      upstream_requests_(metrics::newDesc(kUpstreamRequestsName,
                                          "Requests sent to Atera and Elasticsearch since start, "
                                          "by final status code or error.",
                                          {"upstream", "method", "code"})),
      passes_(metrics::newDesc(kPassesName, "Collection passes run since start.", {})),
      deletes_pending_(metrics::newDesc(kDeletesPendingName,
                                        "DELETEs of pruned duplicates queued or in flight in "
                                        "Atera when this scrape was answered.",
                                        {})),
      budget_wait_(metrics::newDesc(kBudgetWaitName,
                                    "Seconds Atera requests have spent waiting for the request "
                                    "budget (ATERA_REQUESTS_PER_MINUTE) since start.",
                                    {})),
      listing_window_(metrics::newDesc(kListingWindowName,
                                       "Pages of the Atera listing a pass asks for at once now "
                                       "(LISTING_CONCURRENCY over HTTP/1.1, the stream limit "
                                       "over HTTP/2; halved after a 429, a 5xx or a time-out, "
                                       "grown by one for each 2xx page).",
                                       {})),
      scrapes_past_deadline_(metrics::newDesc(
          kScrapesPastDeadlineName,
          "Scrapes answered at their deadline (X-Prometheus-Scrape-Timeout-Seconds less 0.5 s) "
          "before their pass ended: from the newest complete pass, or 503 before the first.",
          {})) {}

// Covers the descriptors used by `collect` and by `render` alike, including the listing window's
// when there is no window. A descriptor added to the constructor has to be added here too.
void ateraCollector::describe(metrics::DescSink& sink) {
  sink.send(ateraAlert);
  sink.send(ateraAlertCreated);
  for (const auto& d :
       {duration_, listing_complete_, listing_changed_, alerts_, timestamp_, upstream_requests_,
        passes_, deletes_pending_, budget_wait_, listing_window_, scrapes_past_deadline_}) {
    sink.send(d);
  }
}

// A missing queue or budget still gives a sample, with value 0, so those series exist in every
// configuration.
void ateraCollector::collect(metrics::MetricSink& sink) {
  using metrics::ValueType;
  sink.send(metrics::mustNewConstMetric(
      deletes_pending_, ValueType::kGauge,
      deletes_ != nullptr ? static_cast<double>(deletes_->pending()) : 0, {}));
  sink.send(metrics::mustNewConstMetric(budget_wait_, ValueType::kCounter,
                                        budget_ != nullptr ? budget_->waitSeconds() : 0, {}));
  // Without a window the sample is left out, since a 0 would read as a window that lets no page
  // through.
  if (window_ != nullptr) {
    sink.send(metrics::mustNewConstMetric(listing_window_, ValueType::kGauge,
                                          static_cast<double>(window_->inForce()), {}));
  }
  // The loop moves the texts out of each row, so a row must not be read again after its sample is
  // built. The values follow the descriptor's label order: upstream, method, code.
  for (RequestCounts::Row& row : counts_.rows()) {
    sink.send(metrics::mustNewConstMetric(
        upstream_requests_, ValueType::kCounter, static_cast<double>(row.count),
        {std::move(row.upstream), std::move(row.method), std::move(row.code)}));
  }
}

// An outcome with null families gives no alert samples, but the figures about the pass and the two
// totals are still sent.
void ateraCollector::render(const PassOutcome& outcome, uint64_t passesRun, uint64_t pastDeadline,
                            metrics::MetricSink& sink) const {
  using metrics::ValueType;
  // Shown as they are: the gathering copies none of the samples.
  if (outcome.families != nullptr) sink.sendFamilies(outcome.families);
  // `labels` stays empty for descriptors without label names; `alerts_` needs exactly one value,
  // its stage.
  auto gauge = [&sink](const metrics::DescPtr& desc, double value,
                       const std::vector<std::string>& labels = {}) {
    sink.send(metrics::mustNewConstMetric(desc, ValueType::kGauge, value, labels));
  };
  const PassReport& r = outcome.report;
  gauge(duration_, outcome.duration_seconds);
  gauge(listing_complete_, r.listing_complete ? 1 : 0);
  gauge(listing_changed_, r.listing_changed ? 1 : 0);
  // The stages overlap, so their sum is not a number of alerts. With 10 listed, 1 repeated and 2
  // pruned, 7 remain; if one of these shares all seven label values with an earlier one, published
  // is 6.
  gauge(alerts_, static_cast<double>(r.listed), {"listed"});
  gauge(alerts_, static_cast<double>(r.repeated), {"repeated"});
  gauge(alerts_, static_cast<double>(r.pruned), {"pruned"});
  gauge(alerts_, static_cast<double>(r.published), {"published"});
  gauge(timestamp_, outcome.ended_unix_seconds);
  // Both totals run on across passes, hence counters, unlike the gauges above that describe a
  // single pass.
  sink.send(metrics::mustNewConstMetric(passes_, ValueType::kCounter,
                                        static_cast<double>(passesRun), {}));
  sink.send(metrics::mustNewConstMetric(scrapes_past_deadline_, ValueType::kCounter,
                                        static_cast<double>(pastDeadline), {}));
}

}  // namespace atera
