// The registry of collectors and its gathering: every collector's collect runs in turn on the
// gathering thread (the registered ones, then those the gathering is given), each sample is
// checked as it is sent, and the samples are merged into sorted families.
//
// The class is thread-safe. No concurrent call to any API of this type causes a data race.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "metrics/collector.h"

namespace atera::metrics {

enum class FamilyType { kCounter, kGauge, kSummary, kUntyped, kHistogram };

struct Family {
  std::string name;
  std::string help;
  FamilyType type = FamilyType::kUntyped;
  std::vector<Metric> metrics;  // sorted by label values
};

class SharedFamilies;

// One family of a SharedFamilies set, shown by a gathering as it is.
struct SharedFamily {
  std::shared_ptr<const SharedFamilies> set;
  size_t index = 0;  // in the set's families
  const Family& family() const;
};

struct GatherResult {
  std::vector<Family> families;  // sorted by name: the samples sent one by one
  // The families of the shared sets sent, shown from their sets; sorted by name, none with a
  // name of `families`.
  std::vector<SharedFamily> shared;
  std::string error;  // empty, one error, or "%d error(s) occurred:" and the list
  bool ok() const { return error.empty(); }
  // Every family of the gathering, both kinds merged, sorted by name.
  std::vector<const Family*> all() const;
};

// Samples checked and merged into families once, by the checks of a gathering: what a
// collector hands to many gatherings as it is (MetricSink::sendFamilies).
struct CheckedFamilies {
  std::vector<Family> families;     // sorted by name, each sorted by label values
  std::vector<std::string> errors;  // the checks' errors, in the order of the samples
};
// `samples` as a gathering of them alone would check, merge and sort them.
CheckedFamilies checkFamilies(std::vector<Metric> samples);

class Registry {
 public:
  Registry();
  ~Registry();
  // Returns false with the refusal's text in *error when the collector is refused.
  bool registerCollector(std::shared_ptr<Collector> collector, std::string* error);
  // The must-succeed form: a refusal ends the process with its text on standard error.
  void mustRegister(std::shared_ptr<Collector> collector);
  // Runs the registered collectors, then `extra`: collectors of this gathering alone (a scrape's
  // collection pass), not registered, whose families must be ones a registered collector
  // describes. Each must outlive the call. A shared set a collector sends (sendFamilies) goes
  // into GatherResult::shared and its errors into the error at the point it was sent; a family
  // of it whose name another sample of the gathering (or another set) also has is merged as if
  // its samples had been sent one by one. The families of the result are built in the storage
  // of `spares` while it lasts (an earlier result's families, given back: their strings and
  // sample vectors keep their room), so that a gathering like the last one allocates little.
  GatherResult gather(std::span<Collector* const> extra = {}, std::vector<Family> spares = {});

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The process-wide registry, holding the process and run-time collectors from the start.
Registry& defaultRegistry();

}  // namespace atera::metrics
