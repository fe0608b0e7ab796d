// Collectors for the metrics tests: one built from a list of descriptors and a collect
// function, and the `atera_alert` descriptor as the alert collector declares it.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "metrics/collector.h"

namespace atera::metrics::testing {

class FuncCollector : public Collector {
 public:
  FuncCollector(std::vector<DescPtr> descs, std::function<void(MetricSink&)> collect)
      : descs_(std::move(descs)), collect_(std::move(collect)) {}
  void describe(DescSink& sink) override {
    for (const auto& d : descs_) sink.send(d);
  }
  void collect(MetricSink& sink) override {
    if (collect_) collect_(sink);
  }

 private:
  std::vector<DescPtr> descs_;
  std::function<void(MetricSink&)> collect_;
};

inline std::shared_ptr<FuncCollector> makeCollector(
    std::vector<DescPtr> descs, std::function<void(MetricSink&)> collect = nullptr) {
  return std::make_shared<FuncCollector>(std::move(descs), std::move(collect));
}

// The shape of the `atera_alert` family: counter, value 1, seven labels in this order.
inline DescPtr ateraAlertDesc() {
  return newDesc("atera_alert", "Shows atera alerts occured and open",
                 {"host", "customer", "severity", "category", "ostype", "title", "created"});
}

}  // namespace atera::metrics::testing
