// Descriptors, constant samples and the collector interface: what a component implements to
// put families into a registry.
//
// Desc is immutable and shared freely between threads; Metric is a plain value; the sinks and
// collectors say below what they allow.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace atera::metrics {

enum class ValueType { kCounter, kGauge, kUntyped };

struct LabelPair {
  std::string name;
  std::string value;
};

// Describes one family as a collector declares it. Creating one never fails outright: an
// invalid descriptor carries its error, reported when it is registered or a sample is built
// on it. Immutable, so shared freely between threads.
class Desc {
 public:
  Desc(std::string fqName, std::string help, std::vector<std::string> variableLabels,
       std::vector<LabelPair> constLabels);

  const std::string& fqName() const { return fq_name_; }
  const std::string& help() const { return help_; }
  const std::vector<std::string>& variableLabels() const { return variable_labels_; }
  const std::vector<LabelPair>& constLabels() const { return const_labels_; }  // sorted by name
  const std::string& error() const { return error_; }                          // empty when valid
  // One-line text for error messages: name, help, constant labels and variable labels, e.g.
  // Desc{fqName: "up", help: "Up.", constLabels: {}, variableLabels: [job instance]}.
  std::string toString() const;

  // Where each label of a sample comes from once its pairs are sorted by label name: for each
  // position, the index of a variable label (>= 0) or ~index of a constant label (< 0). Lets
  // sample creation place the pairs without sorting.
  const std::vector<int>& sortedLabelSources() const { return sorted_label_sources_; }

 private:
  std::string fq_name_;
  std::string help_;
  std::vector<std::string> variable_labels_;
  std::vector<LabelPair> const_labels_;
  std::vector<int> sorted_label_sources_;
  std::string error_;
};

using DescPtr = std::shared_ptr<const Desc>;

DescPtr newDesc(std::string fqName, std::string help, std::vector<std::string> variableLabels,
                std::vector<LabelPair> constLabels = {});

// One constant sample: no time stamp; labels are the variable and constant pairs sorted by
// label name.
struct Metric {
  DescPtr desc;
  ValueType type = ValueType::kUntyped;
  double value = 0;
  std::vector<LabelPair> labels;
};

// Builds a constant sample with one value per variable label, in the descriptor's order.
// Returns false and sets *error to the exact error text when the descriptor is invalid, the
// number of values is wrong, or a value is not valid UTF-8.
bool newConstMetric(const DescPtr& desc, ValueType type, double value,
                    std::vector<std::string> labelValues, Metric* out, std::string* error);

// The must-succeed form: on error, writes the error text to standard error and ends the
// process with a non-zero status.
Metric mustNewConstMetric(const DescPtr& desc, ValueType type, double value,
                          std::vector<std::string> labelValues);

// Where describe hands its descriptors.
class DescSink {
 public:
  virtual ~DescSink() = default;
  virtual void send(DescPtr desc) = 0;
};

// Where collect hands its samples: the gathering's checks. Safe to call from any number of
// threads at once.
class MetricSink {
 public:
  virtual ~MetricSink() = default;
  virtual void send(Metric metric) = 0;
};

// A source of families. Collect may be called by several scrapes at once and must return only
// once every sample it produces has been sent.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void describe(DescSink& sink) = 0;
  virtual void collect(MetricSink& sink) = 0;
};

}  // namespace atera::metrics
