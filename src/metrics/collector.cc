#include "metrics/collector.h"

#include <algorithm>
#include <numeric>
#include <string_view>
#include <unordered_set>

#include "base/log.h"
#include "metrics/names.h"

namespace atera::metrics {
namespace {

// "[\"a\" \"b\"]": the label values of a cardinality error.
std::string quoteList(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(quote(values[i]));
  }
  out.push_back(']');
  return out;
}

// The first failed creation check, or empty. Same order as the checks are listed in the
// descriptor's documentation: name, constant label names, constant label values, variable
// label names, then uniqueness of all names.
std::string checkDesc(const std::string& fqName, const std::vector<std::string>& variableLabels,
                      const std::vector<LabelPair>& constLabels) {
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
  std::unordered_set<std::string_view> seen;
  for (const auto& label : constLabels) seen.insert(label.name);
  for (const auto& name : variableLabels) seen.insert(name);
  if (seen.size() != constLabels.size() + variableLabels.size()) {
    return "duplicate label names in constant and variable labels for metric " + quote(fqName);
  }
  return {};
}

}  // namespace

Desc::Desc(std::string fqName, std::string help, std::vector<std::string> variableLabels,
           std::vector<LabelPair> constLabels)
    : fq_name_(std::move(fqName)),
      help_(std::move(help)),
      variable_labels_(std::move(variableLabels)),
      const_labels_(std::move(constLabels)) {
  std::stable_sort(const_labels_.begin(), const_labels_.end(),
                   [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
  error_ = checkDesc(fq_name_, variable_labels_, const_labels_);

  // Merge variable and constant label names into label-name order once, so that every sample
  // built on this descriptor gets its pairs in order without sorting.
  sorted_label_sources_.resize(variable_labels_.size() + const_labels_.size());
  std::iota(sorted_label_sources_.begin(),
            sorted_label_sources_.begin() + static_cast<long>(variable_labels_.size()), 0);
  for (size_t i = 0; i < const_labels_.size(); ++i) {
    sorted_label_sources_[variable_labels_.size() + i] = ~static_cast<int>(i);
  }
  auto nameOf = [this](int source) -> const std::string& {
    if (source >= 0) return variable_labels_[static_cast<size_t>(source)];
    const int constIndex = ~source;
    return const_labels_[static_cast<size_t>(constIndex)].name;
  };
  std::stable_sort(sorted_label_sources_.begin(), sorted_label_sources_.end(),
                   [&](int a, int b) { return nameOf(a) < nameOf(b); });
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

bool newConstMetric(const DescPtr& desc, ValueType type, double value,
                    std::vector<std::string> labelValues, Metric* out, std::string* error) {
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
  for (const auto& v : labelValues) {
    if (!isValidUtf8(v)) {
      *error = "label value " + quote(v) + " is not valid UTF-8";
      return false;
    }
  }
  out->desc = desc;
  out->type = type;
  out->value = value;
  const auto& sources = desc->sortedLabelSources();
  out->labels.resize(sources.size());
  for (size_t k = 0; k < sources.size(); ++k) {
    LabelPair& pair = out->labels[k];
    if (sources[k] >= 0) {
      const auto i = static_cast<size_t>(sources[k]);
      pair.name = variable[i];
      pair.value = std::move(labelValues[i]);
    } else {
      const int constIndex = ~sources[k];
      pair = desc->constLabels()[static_cast<size_t>(constIndex)];
    }
  }
  return true;
}

Metric mustNewConstMetric(const DescPtr& desc, ValueType type, double value,
                          std::vector<std::string> labelValues) {
  Metric metric;
  std::string error;
  if (!newConstMetric(desc, type, value, std::move(labelValues), &metric, &error)) {
    fatalRaw(error, 1);
  }
  return metric;
}

}  // namespace atera::metrics
