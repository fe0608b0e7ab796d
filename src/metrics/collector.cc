/*
 * Validates metric descriptors and builds the label sets and constant samples that rest on them. A
 * Desc checks its names and works out the sorted label order once, in its constructor, keeping any
 * error as text instead of failing. newLabelSet later reads that error and order to place the
 * caller's values, and LabelSet packs them into one block beside the descriptor's shared name
 * list. newConstMetric wraps such a set into a sample, and the must forms turn a returned error
 * into a fatal exit.
 */
#include "metrics/collector.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>
#include <string_view>
#include <unordered_set>

#include "base/log.h"
#include "metrics/names.h"

namespace atera::metrics {
namespace {

// "[\"a\" \"b\"]": the label values of a cardinality error.
std::string quoteList(std::span<const std::string_view> values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(quote(values[i]));
  }
  out.push_back(']');
  return out;
}

// One value's end offset in a label set's block.
uint32_t endOffset(const std::string& block, size_t i) {
  // Copied out bytewise because the block is a char buffer, which promises no alignment for a
  // uint32_t.
  uint32_t end;
  std::memcpy(&end, block.data() + i * sizeof end, sizeof end);
  return end;
}

// The block of a label set: the end offset of each value, then the values' bytes.
std::string blockOf(std::span<const std::string_view> values) {
  // For the values "ab" and "c" the block is 11 bytes: the offsets 2 and 3 in four bytes each,
  // then "abc". Sizes are summed first so that the string is sized once and the two pointers below
  // stay valid while it is filled.
  size_t bytes = 0;
  for (std::string_view v : values) bytes += v.size();
  std::string block;
  block.resize(values.size() * sizeof(uint32_t) + bytes);
  char* offsets = block.data();
  char* text = offsets + values.size() * sizeof(uint32_t);
  uint32_t end = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    std::memcpy(text + end, values[i].data(), values[i].size());
    end += static_cast<uint32_t>(values[i].size());
    std::memcpy(offsets + i * sizeof end, &end, sizeof end);
  }
  return block;
}

// The first failed creation check, or empty. Same order as the checks are listed in the
// descriptor's documentation: name, constant label names, constant label values, variable
// label names, then uniqueness of all names.
std::string checkDesc(const std::string& fqName, const std::vector<std::string>& variableLabels,
                      const std::vector<LabelPair>& constLabels) {
  // The first failure wins, so the order of these checks decides which text a descriptor with
  // several errors carries. Constant labels arrive already sorted, so among them the first bad one
  // by name is reported.
  if (!isValidMetricName(fqName)) return quote(fqName) + " is not a valid metric name";
  for (const auto& label : constLabels) {
    if (!isValidLabelName(label.name)) {
      return quote(label.name) + " is not a valid label name for metric " + quote(fqName);
    }
  }
  for (const auto& label : constLabels) {
    if (!isValidUtf8(label.value)) {
      return "label value " + quote(label.value) + " is not valid UTF-8";
    }
  }
  for (const auto& name : variableLabels) {
    if (!isValidLabelName(name)) {
      return quote(name) + " is not a valid label name for metric " + quote(fqName);
    }
  }
  // A repeated name collapses in the set, so a smaller size means a duplicate: constant "a" with
  // variables "a" and "b" gives 2 entries against 3 names. The views point into the arguments,
  // which outlive the set.
  std::unordered_set<std::string_view> seen;
  for (const auto& label : constLabels) seen.insert(label.name);
  for (const auto& name : variableLabels) seen.insert(name);
  if (seen.size() != constLabels.size() + variableLabels.size()) {
    return "duplicate label names in constant and variable labels for metric " + quote(fqName);
  }
  return {};
}

}  // namespace

LabelSet::LabelSet(const std::vector<LabelPair>& pairs) {
  // No pairs leaves rep_ null, the one form of an empty set; a Rep therefore has at least one
  // name, which the other methods rely on.
  if (pairs.empty()) return;
  auto names = std::make_shared<std::vector<std::string>>();
  names->reserve(pairs.size());
  std::vector<std::string_view> values;
  values.reserve(pairs.size());
  for (const LabelPair& p : pairs) {
    names->push_back(p.name);
    values.emplace_back(p.value);
  }
  // The false marks the set as unchecked: neither names nor values were looked at here.
  rep_ = std::make_shared<const Rep>(Rep{std::move(names), blockOf(values), false});
}

LabelSet LabelSet::checkedSet(std::shared_ptr<const std::vector<std::string>> names,
                              std::span<const std::string_view> values) {
  LabelSet set;
  if (!values.empty()) {
    set.rep_ = std::make_shared<const Rep>(Rep{std::move(names), blockOf(values), true});
  }
  return set;
}

std::string_view LabelSet::value(size_t i) const {
  const std::string& block = rep_->block;
  // The text starts after one offset per name. With values "ab" and "c", base is 8 and value(1)
  // runs from offset 2 to 3, giving "c". The index must be below size(), since nothing here checks
  // it.
  const size_t base = rep_->names->size() * sizeof(uint32_t);
  const uint32_t begin = i == 0 ? 0 : endOffset(block, i - 1);
  return std::string_view(block).substr(base + begin, endOffset(block, i) - begin);
}

bool LabelSet::sameAs(const LabelSet& other) const {
  // Covers copies of one set, and two empty sets, whose pointers are both null.
  if (rep_ == other.rep_) return true;
  if (size() != other.size()) return false;
  // Past this line both sets are non-empty, so both rep_ pointers can be followed.
  if (size() == 0) return true;
  // Equal names: equal blocks mean equal values, offsets included.
  if (rep_->names == other.rep_->names || *rep_->names == *other.rep_->names) {
    return rep_->block == other.rep_->block;
  }
  return false;
}

uint64_t LabelSet::hashOfValues() const {
  if (rep_ == nullptr) return 0;
  // The block holds the offsets, so values that only split their bytes differently hash apart.
  return std::hash<std::string_view>{}(rep_->block);
}

Desc::Desc(std::string fqName, std::string help, std::vector<std::string> variableLabels,
           std::vector<LabelPair> constLabels)
    : fq_name_(std::move(fqName)),
      help_(std::move(help)),
      variable_labels_(std::move(variableLabels)),
      const_labels_(std::move(constLabels)) {
  // Sorted before the check and before the merge below, because the indices stored there refer to
  // this order.
  std::stable_sort(const_labels_.begin(), const_labels_.end(),
                   [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
  // Works on the members, as the parameters have been moved from. An error does not stop the
  // constructor: the label order is still built.
  error_ = checkDesc(fq_name_, variable_labels_, const_labels_);

  // Merge variable and constant label names into label-name order once, so that every sample
  // built on this descriptor gets its pairs in order without sorting.
  sorted_label_sources_.resize(variable_labels_.size() + const_labels_.size());
  std::iota(sorted_label_sources_.begin(),
            sorted_label_sources_.begin() + static_cast<long>(variable_labels_.size()), 0);
  for (size_t i = 0; i < const_labels_.size(); ++i) {
    // The complement keeps constant index 0 apart from variable index 0, since ~0 is -1. Variables
    // "job" and "instance" with constant "env" start as 0, 1, -1.
    sorted_label_sources_[variable_labels_.size() + i] = ~static_cast<int>(i);
  }
  auto nameOf = [this](int source) -> const std::string& {
    if (source >= 0) return variable_labels_[static_cast<size_t>(source)];
    const int constIndex = ~source;
    return const_labels_[static_cast<size_t>(constIndex)].name;
  };
  // Sorting by name turns the example's 0, 1, -1 into -1, 1, 0: "env", "instance", "job".
  std::stable_sort(sorted_label_sources_.begin(), sorted_label_sources_.end(),
                   [&](int a, int b) { return nameOf(a) < nameOf(b); });
  auto names = std::make_shared<std::vector<std::string>>();
  names->reserve(sorted_label_sources_.size());
  for (int source : sorted_label_sources_) names->push_back(nameOf(source));
  sorted_label_names_ = std::move(names);
}

std::string Desc::toString() const {
  std::string out =
      "Desc{fqName: " + quote(fq_name_) + ", help: " + quote(help_) + ", constLabels: {";
  for (size_t i = 0; i < const_labels_.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(const_labels_[i].name).append("=").append(quote(const_labels_[i].value));
  }
  out.append("}, variableLabels: [");
  for (size_t i = 0; i < variable_labels_.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(variable_labels_[i]);
  }
  out.append("]}");
  return out;
}

DescPtr newDesc(std::string fqName, std::string help, std::vector<std::string> variableLabels,
                std::vector<LabelPair> constLabels) {
  return std::make_shared<const Desc>(std::move(fqName), std::move(help), std::move(variableLabels),
                                      std::move(constLabels));
}

namespace {

// Room for a sample's label values: on the stack for the usual few, allocated beyond.
class ViewScratch {
 public:
  // The span points into this object, so it is valid only while the scratch lives and until the
  // next take. Sixteen views fit inline and a seventeenth moves all of them to the vector. The
  // caller must fill every entry before reading it.
  std::span<std::string_view> take(size_t n) {
    if (n <= kInline) return {inline_, n};
    many_.resize(n);
    return many_;
  }

 private:
  static constexpr size_t kInline = 16;
  std::string_view inline_[kInline];
  std::vector<std::string_view> many_;
};

}  // namespace

bool newLabelSet(const DescPtr& desc, std::span<const std::string_view> labelValues, LabelSet* out,
                 std::string* error) {
  // Each failure returns before *out is touched, and `error` must not be null because it is
  // written without a test.
  if (desc == nullptr) {
    *error = "no descriptor given for the constant sample";
    return false;
  }
  if (!desc->error().empty()) {
    *error = desc->error();
    return false;
  }
  const auto& variable = desc->variableLabels();
  if (labelValues.size() != variable.size()) {
    *error = "inconsistent label cardinality: expected " + std::to_string(variable.size()) +
             " label values but got " + std::to_string(labelValues.size()) + " in " +
             quoteList(labelValues);
    return false;
  }
  // Only the caller's values need this check; the constant ones passed it when the descriptor was
  // made.
  for (std::string_view v : labelValues) {
    if (!isValidUtf8(v)) {
      *error = "label value " + quote(v) + " is not valid UTF-8";
      return false;
    }
  }
  const auto& sources = desc->sortedLabelSources();
  ViewScratch scratch;
  const std::span<std::string_view> sorted = scratch.take(sources.size());
  // Following the example above, the values "api" and "h1" with env="prod" are placed as "prod",
  // "h1", "api". The entries are views into the caller's values and the descriptor, and checkedSet
  // copies their bytes before they can go away.
  for (size_t k = 0; k < sources.size(); ++k) {
    if (sources[k] >= 0) {
      sorted[k] = labelValues[static_cast<size_t>(sources[k])];
    } else {
      const int constIndex = ~sources[k];
      sorted[k] = desc->constLabels()[static_cast<size_t>(constIndex)].value;
    }
  }
  *out = LabelSet::checkedSet(desc->sortedLabelNames(), sorted);
  return true;
}

LabelSet mustNewLabelSet(const DescPtr& desc, std::span<const std::string_view> labelValues) {
  LabelSet labels;
  std::string error;
  if (!newLabelSet(desc, labelValues, &labels, &error)) fatalRaw(error, 1);
  return labels;
}

bool newConstMetric(const DescPtr& desc, ValueType type, double value,
                    const std::vector<std::string>& labelValues, Metric* out, std::string* error) {
  ViewScratch scratch;
  const std::span<std::string_view> views = scratch.take(labelValues.size());
  // The views borrow the caller's strings, so no value is copied until the set's block is built.
  for (size_t i = 0; i < labelValues.size(); ++i) views[i] = labelValues[i];
  LabelSet labels;
  // The sample is filled in only after the set succeeds, so a failure leaves *out as it was.
  if (!newLabelSet(desc, views, &labels, error)) return false;
  out->desc = desc;
  out->type = type;
  out->value = value;
  out->labels = std::move(labels);
  return true;
}

Metric mustNewConstMetric(const DescPtr& desc, ValueType type, double value,
                          const std::vector<std::string>& labelValues) {
  Metric metric;
  std::string error;
  if (!newConstMetric(desc, type, value, labelValues, &metric, &error)) {
    fatalRaw(error, 1);
  }
  return metric;
}

Metric mustNewConstMetricWithLabels(const DescPtr& desc, ValueType type, double value,
                                    LabelSet labels) {
  if (desc == nullptr) fatalRaw("no descriptor given for the constant sample", 1);
  if (!desc->error().empty()) fatalRaw(desc->error(), 1);
  const std::vector<std::string>& names = *desc->sortedLabelNames();
  // The sizes are compared first so that the loop never indexes past the set. Names are compared
  // by content, so a set from another descriptor with equal names is accepted, and its values,
  // constant ones included, are used as they stand.
  bool same = labels.size() == names.size();
  for (size_t i = 0; same && i < names.size(); ++i) same = labels[i].name == names[i];
  if (!same) fatalRaw("label set of other label names for metric " + quote(desc->fqName()), 1);
  return Metric{desc, type, value, std::move(labels)};
}

}  // namespace atera::metrics
