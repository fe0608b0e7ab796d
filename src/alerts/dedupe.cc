#include "alerts/dedupe.h"

#include <unordered_map>

namespace atera {

std::array<const std::string*, 6> duplicateKeyFields(const Alert& a) {
  return {&a.Title, &a.CustomerName, &a.AlertCategoryID, &a.Severity, &a.DeviceName, &a.DeviceGUID};
}

bool sameDuplicateKey(const Alert& a, const Alert& b) {
  const auto fa = duplicateKeyFields(a);
  const auto fb = duplicateKeyFields(b);
  for (size_t i = 0; i < fa.size(); ++i) {
    if (*fa[i] != *fb[i]) return false;
  }
  return true;
}

void duplicateKey(const Alert& alert, std::string& out) {
  out.clear();
  for (const std::string* part : duplicateKeyFields(alert)) {
    out.append(std::to_string(part->size())).push_back(':');
    out.append(*part);
  }
}

bool ContainTwice(const std::vector<Alert>& alerts, const Alert& alert) {
  int seen = 0;
  for (const Alert& other : alerts) {
    if (sameDuplicateKey(other, alert) && ++seen == 2) return true;
  }
  return false;
}

std::vector<size_t> duplicatesToPrune(const std::vector<Alert>& alerts) {
  // Counting the members of each key once answers ContainTwice for every alert without scanning
  // the list again (10,000 alerts would make that 10^8 comparisons).
  std::unordered_map<std::string, size_t> left;
  left.reserve(alerts.size());
  std::vector<std::string> keys(alerts.size());
  for (size_t i = 0; i < alerts.size(); ++i) {
    duplicateKey(alerts[i], keys[i]);
    ++left[keys[i]];
  }
  std::vector<size_t> pruned;
  for (size_t i = 0; i < alerts.size(); ++i) {
    size_t& n = left[keys[i]];
    if (n < 2) continue;
    --n;
    pruned.push_back(i);
  }
  return pruned;
}

void RemoveToSlice(std::vector<Alert>& alerts, size_t index) {
  if (index + 1 != alerts.size()) alerts[index] = std::move(alerts.back());
  alerts.pop_back();
}

}  // namespace atera
