// Descriptors, constant samples and the collector interface: what a component implements to
// put families into a registry.
//
// Desc is immutable and shared freely between threads; Metric is a plain value; the sinks and
// collectors say below what they allow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace atera::metrics {

enum class ValueType { kCounter, kGauge, kUntyped };

struct LabelPair {
  std::string name;
  std::string value;
};

class Desc;

// One label of a sample, as views into its LabelSet: valid while the set (or a sample holding it)
// lives.
struct LabelView {
  std::string_view name;
  std::string_view value;
};

// The label pairs of one sample, in label-name order. Immutable, and shared by the copies of a
// sample and by the samples built on one set (an alert's two samples), so copying a sample
// allocates nothing. A set built on a descriptor shares the descriptor's list of names and keeps
// its values in one block (their end offsets, then their bytes); it was checked as it was built
// (valid names, no name twice, values valid UTF-8). A set made from pairs (a hand-built sample)
// has names of its own, and is checked by the gathering. Thread-safe to read.
class LabelSet {
 public:
  // No labels.
  LabelSet() = default;
  // The pairs as they are, in their order: a hand-built sample's, checked by the gathering.
  // Implicit, so that a hand-built sample reads `Metric{desc, type, value, {{"a", "x"}}}`.
  LabelSet(const std::vector<LabelPair>& pairs);    // NOLINT(google-explicit-constructor)
  LabelSet(std::initializer_list<LabelPair> pairs)  // NOLINT(google-explicit-constructor)
      : LabelSet(std::vector<LabelPair>(pairs)) {}
  size_t size() const { return rep_ == nullptr ? 0 : rep_->names->size(); }
  bool empty() const { return size() == 0; }
  LabelView operator[](size_t i) const { return {(*rep_->names)[i], value(i)}; }
  std::string_view value(size_t i) const;
  // Whether the set was checked as it was built (see above); an empty set has nothing to check.
  bool checked() const { return rep_ == nullptr || rep_->checked; }
  // Whether both sets hold the same names and values in the same order.
  bool sameAs(const LabelSet& other) const;
  // A hash of the values (equal sets hash equally; sets of one descriptor rarely collide).
  uint64_t hashOfValues() const;

  class Iterator {
   public:
    Iterator(const LabelSet* set, size_t i) : set_(set), i_(i) {}
    LabelView operator*() const { return (*set_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const Iterator& other) const { return i_ == other.i_; }
    bool operator!=(const Iterator& other) const { return i_ != other.i_; }

   private:
    const LabelSet* set_;
    size_t i_;
  };
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size()); }

 private:
  friend bool newLabelSet(const std::shared_ptr<const Desc>& desc,
                          std::span<const std::string_view> labelValues, LabelSet* out,
                          std::string* error);
  // Values for `names`, in that order, the names being those of a valid descriptor (sorted, no
  // repeat) and the values already checked to be valid UTF-8.
  static LabelSet checkedSet(std::shared_ptr<const std::vector<std::string>> names,
                             std::span<const std::string_view> values);

  struct Rep {
    std::shared_ptr<const std::vector<std::string>> names;
    // The end offset of each value (uint32_t, from the first value's start), then the values.
    std::string block;
    bool checked = false;
  };
  std::shared_ptr<const Rep> rep_;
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
  // Every label name, constant and variable, in name order: shared by the label sets of the
  // samples built on this descriptor.
  const std::shared_ptr<const std::vector<std::string>>& sortedLabelNames() const {
    return sorted_label_names_;
  }

 private:
  std::string fq_name_;
  std::string help_;
  std::vector<std::string> variable_labels_;
  std::vector<LabelPair> const_labels_;
  std::vector<int> sorted_label_sources_;
  std::shared_ptr<const std::vector<std::string>> sorted_label_names_;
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
  LabelSet labels;
};

// Builds a constant sample with one value per variable label, in the descriptor's order.
// Returns false and sets *error to the exact error text when the descriptor is invalid, the
// number of values is wrong, or a value is not valid UTF-8.
bool newConstMetric(const DescPtr& desc, ValueType type, double value,
                    const std::vector<std::string>& labelValues, Metric* out, std::string* error);

// The must-succeed form: on error, writes the error text to standard error and ends the
// process with a non-zero status.
Metric mustNewConstMetric(const DescPtr& desc, ValueType type, double value,
                          const std::vector<std::string>& labelValues);

// The label set of a sample of `desc` with one value per variable label, in the descriptor's
// order (constant labels added): the checks and errors of newConstMetric, without a sample, so
// that several samples can share one set (mustNewConstMetricWithLabels).
bool newLabelSet(const DescPtr& desc, std::span<const std::string_view> labelValues, LabelSet* out,
                 std::string* error);
LabelSet mustNewLabelSet(const DescPtr& desc, std::span<const std::string_view> labelValues);

// A constant sample of `desc` on `labels`, a set built by newLabelSet on a descriptor with the
// same label names (the same descriptor, or one declared with the same labels). Ends the
// process like mustNewConstMetric when the descriptor is invalid or its names differ.
Metric mustNewConstMetricWithLabels(const DescPtr& desc, ValueType type, double value,
                                    LabelSet labels);

// Where describe hands its descriptors.
class DescSink {
 public:
  virtual ~DescSink() = default;
  virtual void send(DescPtr desc) = 0;
};

class SharedFamilies;

// Where collect hands its samples: the gathering's checks. Safe to call from any number of
// threads at once.
class MetricSink {
 public:
  virtual ~MetricSink() = default;
  virtual void send(Metric metric) = 0;
  // Hands over families checked once (see SharedFamilies, metrics/exposition.h), to be shown as
  // they are. A gathering keeps the set and shows it from its kept encodings; this default sends
  // each of its samples.
  virtual void sendFamilies(const std::shared_ptr<const SharedFamilies>& families);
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
