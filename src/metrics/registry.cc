#include "metrics/registry.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/log.h"
#include "metrics/exposition.h"
#include "metrics/names.h"
#include "metrics/process_collector.h"
#include "metrics/runtime_collector.h"
#include "metrics/text_format.h"

namespace atera::metrics {
namespace {

constexpr char kSeparator = '\xff';  // a byte that valid UTF-8 never contains

// A descriptor's identity: its name and constant label values.
std::string identityKey(const Desc& d) {
  std::string key = d.fqName();
  for (const auto& l : d.constLabels()) key.append(1, kSeparator).append(l.value);
  return key;
}

// A descriptor's dimensions: its help and the set of its label names, constant and variable
// told apart (variable names carry a "$", which no label name can hold).
std::string dimensionsKey(const Desc& d) {
  std::vector<std::string> names;
  for (const auto& l : d.constLabels()) names.push_back(l.name);
  for (const auto& n : d.variableLabels()) names.push_back("$" + n);
  std::sort(names.begin(), names.end());
  std::string key = d.help();
  for (const auto& n : names) key.append(1, kSeparator).append(n);
  return key;
}

class DescList : public DescSink {
 public:
  void send(DescPtr desc) override { descs.push_back(std::move(desc)); }
  std::vector<DescPtr> descs;
};

FamilyType familyTypeOf(ValueType t) {
  switch (t) {
    case ValueType::kCounter:
      return FamilyType::kCounter;
    case ValueType::kGauge:
      return FamilyType::kGauge;
    case ValueType::kUntyped:
      return FamilyType::kUntyped;
  }
  return FamilyType::kUntyped;
}

const char* familyTypeName(FamilyType t) {
  switch (t) {
    case FamilyType::kCounter:
      return "Counter";
    case FamilyType::kGauge:
      return "Gauge";
    case FamilyType::kSummary:
      return "Summary";
    case FamilyType::kUntyped:
      return "Untyped";
    case FamilyType::kHistogram:
      return "Histogram";
  }
  return "Untyped";
}

// Orders samples by label values pair by pair (the pairs being in label-name order); samples
// with fewer labels first, which only inconsistent collectors produce.
bool metricLess(const Metric& a, const Metric& b) {
  if (a.labels.size() != b.labels.size()) return a.labels.size() < b.labels.size();
  for (size_t i = 0; i < a.labels.size(); ++i) {
    int c = a.labels.value(i).compare(b.labels.value(i));
    if (c != 0) return c < 0;
  }
  return false;
}

// Sorts the samples of a family by label values (metricLess) through compact keys: the label
// count and the first bytes of an order-preserving encoding of the values, compared as integers,
// so that most comparisons touch no sample at all; equal keys fall back to metricLess.
//
// The encoding writes each value with 0x00 as 0x00 0xFF and ends it with 0x00 0x00, so that
// comparing encodings byte by byte orders the value lists pair by pair, shorter value first.
void sortMetrics(std::vector<Metric>* metrics) {
  constexpr size_t kKeyBytes = 30;  // with the 16-bit label count, four 64-bit words
  struct Entry {
    uint64_t key[4];
    uint32_t index;
  };
  const size_t n = metrics->size();
  if (n < 2) return;
  std::vector<Entry> entries(n);
  for (size_t i = 0; i < n; ++i) {
    const Metric& m = (*metrics)[i];
    unsigned char bytes[2 + kKeyBytes] = {};
    const auto count = static_cast<uint16_t>(std::min<size_t>(m.labels.size(), 0xFFFF));
    bytes[0] = static_cast<unsigned char>(count >> 8);
    bytes[1] = static_cast<unsigned char>(count);
    size_t len = 2;
    auto put = [&](unsigned char b) {
      if (len < sizeof bytes) bytes[len++] = b;
    };
    for (size_t k = 0; k < m.labels.size(); ++k) {
      for (char c : m.labels.value(k)) {
        if (len >= sizeof bytes) break;
        put(static_cast<unsigned char>(c));
        if (c == '\0') put(0xFF);
      }
      put(0);
      put(0);
      if (len >= sizeof bytes) break;
    }
    Entry& e = entries[i];
    for (size_t w = 0; w < 4; ++w) {
      uint64_t word = 0;
      for (size_t b = 0; b < 8; ++b) word = (word << 8) | bytes[w * 8 + b];
      e.key[w] = word;
    }
    e.index = static_cast<uint32_t>(i);
  }
  std::sort(entries.begin(), entries.end(), [metrics](const Entry& a, const Entry& b) {
    for (size_t w = 0; w < 4; ++w) {
      if (a.key[w] != b.key[w]) return a.key[w] < b.key[w];
    }
    return metricLess((*metrics)[a.index], (*metrics)[b.index]);
  });
  std::vector<Metric> sorted;
  sorted.reserve(n);
  for (const Entry& e : entries) sorted.push_back(std::move((*metrics)[e.index]));
  *metrics = std::move(sorted);
}

// The label sets accepted in one gathering: an open-addressing table of (hash, family,
// sample) entries, so that the check of a sample allocates nothing in the common case.
class AcceptedSets {
 public:
  // Whether `labels` is already accepted under `family`; if not, records it as sample `index`.
  template <typename Equal>
  bool seenOrAdd(uint64_t hash, uint32_t family, uint32_t index, Equal&& sameAs) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.family == kEmpty) {
        slot = Slot{hash, family, index};
        ++used_;
        return false;
      }
      if (slot.hash == hash && slot.family == family && sameAs(slot.family, slot.index)) {
        return true;
      }
    }
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    uint64_t hash = 0;
    uint32_t family = kEmpty;
    uint32_t index = 0;
  };

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<size_t>(old.size() * 2, 1024), Slot{});
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.family == kEmpty) continue;
      size_t i = s.hash & mask;
      while (slots_[i].family != kEmpty) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;  // size a power of two, at most half full
  size_t used_ = 0;
};

// The families of one gathering by name: an open-addressing table of indexes into the
// gathering's families, compared by the families' own names, so that a new family costs no
// allocation of its own.
class FamilyIndex {
 public:
  static constexpr size_t kNone = SIZE_MAX;

  explicit FamilyIndex(const std::vector<Family>& families) : families_(families) {}

  // The index of the family named `name`, or kNone.
  size_t find(std::string_view name) const {
    if (slots_.empty()) return kNone;
    const size_t mask = slots_.size() - 1;
    for (size_t i = hashOf(name) & mask;; i = (i + 1) & mask) {
      const uint32_t slot = slots_[i];
      if (slot == 0) return kNone;
      if (families_[slot - 1].name == name) return slot - 1;
    }
  }

  // Records family `index` under its name, which find has not found.
  void add(size_t index) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    place(static_cast<uint32_t>(index + 1));
    ++used_;
  }

 private:
  static size_t hashOf(std::string_view name) { return std::hash<std::string_view>{}(name); }

  void place(uint32_t slot) {
    const size_t mask = slots_.size() - 1;
    size_t i = hashOf(families_[slot - 1].name) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }

  void grow() {
    constexpr size_t kUsualSlots = 128;  // a usual scrape's few dozen families at most half full
    std::vector<uint32_t> old = std::move(slots_);
    slots_.assign(std::max(old.size() * 2, kUsualSlots), 0);
    for (uint32_t slot : old) {
      if (slot != 0) place(slot);
    }
  }

  const std::vector<Family>& families_;
  std::vector<uint32_t> slots_;  // family index + 1, 0 when free; size a power of two
  size_t used_ = 0;
};

// The per-gathering state of the checks: families by name, accepted label sets, errors.
class Gathering {
 public:
  // Room for the families of a usual scrape (a few dozen), so the tables don't grow step by step.
  // New families take the storage of `spares` (their names', helps' and samples' room) first.
  explicit Gathering(std::vector<Family> spares = {}) : spares_(std::move(spares)) {
    constexpr size_t kUsualFamilies = 32;
    families_.reserve(std::max(kUsualFamilies, spares_.size()));
  }

  void add(Metric metric) {
    if (metric.desc == nullptr) {
      errors_.push_back("collected metric without a descriptor");
      return;
    }
    size_t familyIndex;
    if (metric.desc == cached_desc_) {
      // Same descriptor as the previous accepted sample: its family, help and validity are
      // known (the cache holds the descriptor, so its address can't be reused meanwhile).
      familyIndex = cached_family_;
    } else {
      const Desc& desc = *metric.desc;
      if (!desc.error().empty()) {
        errors_.push_back("error collecting metric " + desc.toString() + ": " + desc.error());
        return;
      }
      familyIndex = family_index_.find(desc.fqName());
      if (familyIndex == FamilyIndex::kNone) {
        familyIndex = families_.size();
        newFamily(desc, familyTypeOf(metric.type));
        family_index_.add(familyIndex);
      }
      const Family& family = families_[familyIndex];
      if (family.help != desc.help()) {
        errors_.push_back("collected metric " + desc.fqName() + " " + describeSample(metric) +
                          " has help " + quote(desc.help()) + " but should have " +
                          quote(family.help));
        return;
      }
      cached_desc_ = metric.desc;
      cached_family_ = familyIndex;
    }
    Family& family = families_[familyIndex];
    if (family.type != familyTypeOf(metric.type)) {
      errors_.push_back("collected metric " + family.name + " " + describeSample(metric) +
                        " should be a " + familyTypeName(family.type));
      return;
    }
    if (!checkLabels(family.name, metric)) return;

    const bool seen = accepted_.seenOrAdd(
        metric.labels.hashOfValues(), static_cast<uint32_t>(familyIndex),
        static_cast<uint32_t>(family.metrics.size()), [&](uint32_t f, uint32_t i) {
          return families_[f].metrics[i].labels.sameAs(metric.labels);
        });
    if (seen) {
      errors_.push_back("collected metric " + quote(family.name) + " { " + describeSample(metric) +
                        "} was collected before with the same name and label values");
      return;
    }
    family.metrics.push_back(std::move(metric));
  }

  void addError(std::string error) { errors_.push_back(std::move(error)); }

  // A shared set sent as it is: its families are shown from it at the end, its errors count here.
  void addShared(std::shared_ptr<const SharedFamilies> set) {
    for (const std::string& e : set->errors()) errors_.push_back(e);
    shared_.push_back(std::move(set));
  }

  // The families and errors so far; the shared sets' families as samples of their own.
  CheckedFamilies finishChecked() {
    CheckedFamilies result;
    result.families.reserve(families_.size());
    for (auto& f : families_) {
      if (f.metrics.empty()) continue;
      sortMetrics(&f.metrics);
      result.families.push_back(std::move(f));
    }
    std::sort(result.families.begin(), result.families.end(),
              [](const Family& a, const Family& b) { return a.name < b.name; });
    result.errors = std::move(errors_);
    return result;
  }

  GatherResult finish() {
    GatherResult result;
    // A shared family is shown as it is when no other family of the gathering has its name;
    // else its samples join the others' as if sent one by one, with the checks that implies.
    std::unordered_map<std::string_view, int> sharedNames;
    for (const auto& set : shared_) {
      for (const Family& f : set->families()) ++sharedNames[f.name];
    }
    for (const auto& set : shared_) {
      for (size_t i = 0; i < set->families().size(); ++i) {
        const Family& f = set->families()[i];
        if (sharedNames[f.name] == 1 && family_index_.find(f.name) == FamilyIndex::kNone) {
          result.shared.push_back(SharedFamily{set, i});
        } else {
          for (const Metric& m : f.metrics) add(m);
        }
      }
    }
    std::sort(result.shared.begin(), result.shared.end(),
              [](const SharedFamily& a, const SharedFamily& b) {
                return a.family().name < b.family().name;
              });
    CheckedFamilies checked = finishChecked();
    result.families = std::move(checked.families);
    std::vector<std::string>& errors = checked.errors;
    if (errors.size() == 1) {
      result.error = std::move(errors[0]);
    } else if (errors.size() > 1) {
      result.error = std::to_string(errors.size()) + " error(s) occurred:";
      for (const auto& e : errors) result.error.append("\n* ").append(e);
    }
    return result;
  }

 private:
  // Appends the family of `desc`'s name, help and `type`, in a spare's storage when one is left.
  void newFamily(const Desc& desc, FamilyType type) {
    if (spares_.empty()) {
      families_.push_back(Family{desc.fqName(), desc.help(), type, {}});
    } else {
      Family& family = families_.emplace_back(std::move(spares_.back()));
      spares_.pop_back();
      family.name.assign(desc.fqName());
      family.help.assign(desc.help());
      family.type = type;
      family.metrics.clear();
    }
    // Most families hold one to four samples: one allocation for them, not one per doubling.
    constexpr size_t kUsualSamples = 4;
    if (families_.back().metrics.capacity() < kUsualSamples) {
      families_.back().metrics.reserve(kUsualSamples);
    }
  }

  // Label names valid and not repeated, values valid UTF-8: known for a set built on a
  // descriptor, checked here for a hand-built one. Sorts the pairs by name first when a
  // hand-built sample holds them out of order.
  bool checkLabels(const std::string& name, Metric& metric) {
    if (metric.labels.checked()) return true;
    const LabelSet& labels = metric.labels;
    bool sorted = true;
    for (size_t i = 1; sorted && i < labels.size(); ++i) {
      sorted = !(labels[i].name < labels[i - 1].name);
    }
    if (!sorted) {
      std::vector<LabelPair> pairs;
      pairs.reserve(labels.size());
      for (const LabelView l : labels) pairs.push_back({std::string(l.name), std::string(l.value)});
      std::stable_sort(pairs.begin(), pairs.end(),
                       [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
      metric.labels = LabelSet(pairs);
    }
    std::string_view previous;
    bool first = true;
    for (const LabelView l : metric.labels) {
      if (!first && previous == l.name) {
        errors_.push_back("collected metric " + quote(name) + " { " + describeSample(metric) +
                          "} has two or more labels with the same name: " + std::string(l.name));
        return false;
      }
      if (!isValidLabelName(l.name)) {
        errors_.push_back("collected metric " + quote(name) + " { " + describeSample(metric) +
                          "} has a label with an invalid name: " + std::string(l.name));
        return false;
      }
      if (!isValidUtf8(l.value)) {
        errors_.push_back("collected metric " + quote(name) + " { " + describeSample(metric) +
                          "} has a label named " + quote(l.name) +
                          " whose value is not valid UTF-8: " + quote(l.value));
        return false;
      }
      previous = l.name;
      first = false;
    }
    return true;
  }

  std::vector<Family> spares_;    // storage for new families, taken from the back
  std::vector<Family> families_;  // in order of creation
  FamilyIndex family_index_{families_};
  DescPtr cached_desc_;  // the descriptor of the last sample that passed the family checks
  size_t cached_family_ = 0;
  AcceptedSets accepted_;
  std::vector<std::string> errors_;
  std::vector<std::shared_ptr<const SharedFamilies>> shared_;  // in the order they were sent
};

// The sink of one gathering: hands each sample to the checks under a lock, whichever thread
// sends it.
class LockedSink : public MetricSink {
 public:
  explicit LockedSink(Gathering& gathering) : gathering_(gathering) {}
  void send(Metric metric) override {
    std::lock_guard<std::mutex> lock(mu_);
    gathering_.add(std::move(metric));
  }
  void sendFamilies(const std::shared_ptr<const SharedFamilies>& families) override {
    std::lock_guard<std::mutex> lock(mu_);
    gathering_.addShared(families);
  }

 private:
  std::mutex mu_;  // guards gathering_
  Gathering& gathering_;
};

}  // namespace

const Family& SharedFamily::family() const { return set->families()[index]; }

std::vector<const Family*> GatherResult::all() const {
  std::vector<const Family*> out;
  out.reserve(families.size() + shared.size());
  size_t s = 0;
  for (const Family& f : families) {
    for (; s < shared.size() && shared[s].family().name < f.name; ++s) {
      out.push_back(&shared[s].family());
    }
    out.push_back(&f);
  }
  for (; s < shared.size(); ++s) out.push_back(&shared[s].family());
  return out;
}

CheckedFamilies checkFamilies(std::vector<Metric> samples) {
  Gathering gathering;
  for (Metric& m : samples) gathering.add(std::move(m));
  return gathering.finishChecked();
}

struct Registry::State {
  std::shared_mutex mu;  // guards everything below
  // The collectors in order of registration: a list made anew by each registration, so that a
  // gathering takes the current one with one reference instead of copying it.
  std::shared_ptr<const std::vector<std::shared_ptr<Collector>>> collectors =
      std::make_shared<const std::vector<std::shared_ptr<Collector>>>();
  std::unordered_set<const Collector*> registered;
  std::unordered_set<std::string> identities;
  std::unordered_map<std::string, std::string> dimensions_by_name;
  std::set<std::string> collector_ids;  // the identity sets of the collectors with descriptors
};

Registry::Registry() : state_(std::make_unique<State>()) {}
Registry::~Registry() = default;

bool Registry::registerCollector(std::shared_ptr<Collector> collector, std::string* error) {
  static const std::string kAlreadyRegistered =
      "duplicate metrics collector registration attempted";
  if (collector == nullptr) {
    *error = "no collector given";
    return false;
  }
  std::unique_lock<std::shared_mutex> lock(state_->mu);
  if (state_->registered.count(collector.get()) > 0) {
    *error = kAlreadyRegistered;
    return false;
  }
  DescList list;
  collector->describe(list);

  std::set<std::string> newIdentities;
  std::unordered_map<std::string, std::string> newDimensions;
  std::string duplicateIdentity;
  for (const auto& desc : list.descs) {
    if (desc == nullptr) {
      *error = "a collector described a missing descriptor";
      return false;
    }
    if (!desc->error().empty()) {
      *error = "descriptor " + desc->toString() + " is invalid: " + desc->error();
      return false;
    }
    std::string identity = identityKey(*desc);
    if (duplicateIdentity.empty() && state_->identities.count(identity) > 0) {
      duplicateIdentity = "descriptor " + desc->toString() +
                          " already exists with the same fully-qualified name and const label "
                          "values";
    }
    newIdentities.insert(std::move(identity));

    std::string dims = dimensionsKey(*desc);
    if (auto it = state_->dimensions_by_name.find(desc->fqName());
        it != state_->dimensions_by_name.end()) {
      if (it->second != dims) {
        *error = "a previously registered descriptor with the same fully-qualified name as " +
                 desc->toString() + " has different label names or a different help string";
        return false;
      }
    } else if (auto mine = newDimensions.find(desc->fqName()); mine != newDimensions.end()) {
      if (mine->second != dims) {
        *error =
            "descriptors reported by collector have inconsistent label names or help strings "
            "for the same fully-qualified name, offending descriptor: " +
            desc->toString();
        return false;
      }
    } else {
      newDimensions.emplace(desc->fqName(), std::move(dims));
    }
  }

  std::string collectorId;
  for (const auto& id : newIdentities) collectorId.append(id).append(1, '\0');
  if (!newIdentities.empty()) {
    // A collector describing exactly what another one describes is that collector again.
    if (state_->collector_ids.count(collectorId) > 0) {
      *error = kAlreadyRegistered;
      return false;
    }
    if (!duplicateIdentity.empty()) {
      *error = duplicateIdentity;
      return false;
    }
    state_->collector_ids.insert(std::move(collectorId));
    for (const auto& id : newIdentities) state_->identities.insert(id);
    for (auto& [name, dims] : newDimensions) state_->dimensions_by_name.emplace(name, dims);
  }
  state_->registered.insert(collector.get());
  auto collectors = std::make_shared<std::vector<std::shared_ptr<Collector>>>(*state_->collectors);
  collectors->push_back(std::move(collector));
  state_->collectors = std::move(collectors);
  return true;
}

void Registry::mustRegister(std::shared_ptr<Collector> collector) {
  std::string error;
  if (!registerCollector(std::move(collector), &error)) fatalRaw(error, 1);
}

GatherResult Registry::gather(std::span<Collector* const> extra, std::vector<Family> spares) {
  std::shared_ptr<const std::vector<std::shared_ptr<Collector>>> collectors;
  {
    std::shared_lock<std::shared_mutex> lock(state_->mu);
    collectors = state_->collectors;
  }

  // The collectors run one after another on this thread; a collector may still send from
  // threads of its own (the sink takes samples from any thread), and returns once it has sent
  // its last sample. Each sample is checked as it arrives, so nothing waits in between.
  Gathering gathering(std::move(spares));
  LockedSink sink(gathering);
  std::vector<std::string> collectorErrors;
  auto run = [&sink, &collectorErrors](Collector& c) {
    try {
      c.collect(sink);
    } catch (const std::exception& e) {
      collectorErrors.push_back(std::string("collector failed: ") + e.what());
    } catch (...) {
      collectorErrors.push_back("collector failed with an unknown exception");
    }
  };
  for (const auto& c : *collectors) run(*c);
  for (Collector* c : extra) run(*c);
  // After the samples' errors, as when every collector's end is known only once all are done.
  for (auto& e : collectorErrors) gathering.addError(std::move(e));
  return gathering.finish();
}

Registry& defaultRegistry() {
  static Registry& registry = *[] {
    auto* r = new Registry();  // never destroyed: collectors may run until the process ends
    r->mustRegister(newProcessCollector());
    r->mustRegister(newRuntimeCollector());
    return r;
  }();
  return registry;
}

}  // namespace atera::metrics
