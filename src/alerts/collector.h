// The collector of the `atera_alert` family: one sample of value 1 per open Atera alert, built
// by a collection pass on every collect call.
//
// Thread-safe: concurrent collect calls run independent passes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/settings.h"
#include "metrics/collector.h"
#include "upstream/http_client.h"

namespace atera {

inline constexpr const char* kAteraAlertName = "atera_alert";
inline constexpr const char* kAteraAlertHelp = "Shows atera alerts occured and open";
// The variable labels of `atera_alert`, in descriptor order.
inline const std::vector<std::string>& ateraAlertLabels() {
  static const std::vector<std::string> labels = {"host",   "customer", "severity", "category",
                                                  "ostype", "title",    "created"};
  return labels;
}

class ateraCollector : public metrics::Collector {
 public:
  // `settings` and `client` must outlive the collector; every pass sends its requests through
  // `client`.
  ateraCollector(metrics::DescPtr ateraAlert, const Settings& settings, HttpClient& client);

  // Hands over `ateraAlert` and nothing else.
  void describe(metrics::DescSink& sink) override;
  // Runs one collection pass; returns when every sample of the pass has been sent.
  void collect(metrics::MetricSink& sink) override;

  const metrics::DescPtr ateraAlert;

 private:
  const Settings& settings_;
  HttpClient& client_;
};

std::shared_ptr<ateraCollector> newAteraCollector(metrics::DescPtr ateraAlert,
                                                  const Settings& settings, HttpClient& client);

}  // namespace atera
