#include "alerts/collector.h"

#include "alerts/collection_pass.h"

namespace atera {

ateraCollector::ateraCollector(const metrics::DescPtr& desc, const Settings& settings,
                               ZoneLoader zones, HttpClient& client, RequestCounts& counts)
    : ateraCollector(
          desc,
          [&settings, zones = std::move(zones), &client, desc](metrics::MetricSink& sink) {
            return runCollectionPass(client, settings, zones, desc, sink);
          },
          counts, std::chrono::seconds(settings.passCacheSeconds)) {}

ateraCollector::ateraCollector(metrics::DescPtr desc, SharedPass::RunPass run,
                               RequestCounts& counts, std::chrono::steady_clock::duration reuseFor,
                               PassClocks clocks)
    : ateraAlert(std::move(desc)),
      counts_(counts),
      pass_(std::move(run), reuseFor, std::move(clocks)),
      duration_(metrics::newDesc(kPassDurationName,
                                 "Wall time of the collection pass shown by this scrape, in "
                                 "seconds.",
                                 {})),
      listing_complete_(metrics::newDesc(kPassListingCompleteName,
                                         "1 when every page of the Atera listing of that pass "
                                         "was answered 2xx, else 0 (alerts may be missing).",
                                         {})),
      alerts_(metrics::newDesc(kPassAlertsName,
                               "Alerts of that pass by stage: listed by Atera, pruned as "
                               "duplicates, published as atera_alert samples.",
                               {"stage"})),
      timestamp_(metrics::newDesc(kPassTimestampName,
                                  "When that pass ended, in seconds since the Unix epoch.", {})),
      upstream_requests_(metrics::newDesc(kUpstreamRequestsName,
                                          "Requests sent to Atera and Elasticsearch since start, "
                                          "by final status code or error.",
                                          {"upstream", "method", "code"})),
      passes_(metrics::newDesc(kPassesName, "Collection passes run since start.", {})) {}

void ateraCollector::describe(metrics::DescSink& sink) {
  sink.send(ateraAlert);
  for (const auto& d :
       {duration_, listing_complete_, alerts_, timestamp_, upstream_requests_, passes_}) {
    sink.send(d);
  }
}

namespace {
// The innermost binding of this thread.
thread_local ShownPass* tShown = nullptr;
}  // namespace

ShownPass::ShownPass(const ateraCollector& collector, PassShare share)
    : collector_(collector), share_(std::move(share)), outer_(tShown) {
  tShown = this;
}

ShownPass::~ShownPass() { tShown = outer_; }

std::optional<PassShare> ShownPass::take(const ateraCollector& collector) {
  for (ShownPass* b = tShown; b != nullptr; b = b->outer_) {
    if (&b->collector_ != &collector) continue;
    std::optional<PassShare> share = std::move(b->share_);
    b->share_.reset();
    return share;
  }
  return std::nullopt;
}

void ateraCollector::collect(metrics::MetricSink& sink) {
  std::optional<PassShare> shown = ShownPass::take(*this);
  PassShare share = shown.has_value() ? std::move(*shown) : pass_.obtain();
  if (share.own != nullptr) {
    for (metrics::Metric& m : share.own->samples) sink.send(std::move(m));
  } else {
    for (const metrics::Metric& m : share.shared->samples) sink.send(m);
  }
  sendPassHealth(share.outcome(), sink);
}

void ateraCollector::sendPassHealth(const PassOutcome& outcome, metrics::MetricSink& sink) const {
  using metrics::ValueType;
  auto gauge = [&sink](const metrics::DescPtr& desc, double value,
                       std::vector<std::string> labels = {}) {
    sink.send(metrics::mustNewConstMetric(desc, ValueType::kGauge, value, std::move(labels)));
  };
  const PassReport& r = outcome.report;
  gauge(duration_, outcome.durationSeconds);
  gauge(listing_complete_, r.listingComplete ? 1 : 0);
  gauge(alerts_, static_cast<double>(r.listed), {"listed"});
  gauge(alerts_, static_cast<double>(r.pruned), {"pruned"});
  gauge(alerts_, static_cast<double>(r.published), {"published"});
  gauge(timestamp_, outcome.endedUnixSeconds);
  sink.send(metrics::mustNewConstMetric(passes_, ValueType::kCounter,
                                        static_cast<double>(pass_.passesRun()), {}));
  for (RequestCounts::Row& row : counts_.rows()) {
    sink.send(metrics::mustNewConstMetric(
        upstream_requests_, ValueType::kCounter, static_cast<double>(row.count),
        {std::move(row.upstream), std::move(row.method), std::move(row.code)}));
  }
}

std::shared_ptr<ateraCollector> newAteraCollector(const metrics::DescPtr& ateraAlert,
                                                  const Settings& settings, ZoneLoader zones,
                                                  HttpClient& client, RequestCounts& counts) {
  return std::make_shared<ateraCollector>(ateraAlert, settings, std::move(zones), client, counts);
}

}  // namespace atera
