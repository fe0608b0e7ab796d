/*
 * Picks the pages whose neighbours saw a different list length, then weaves what their second read
 * newly showed into the first read.
 */
#include "upstream/listing_reread.h"

#include <set>
#include <utility>

#include "upstream/alert_sightings.h"

namespace atera {

std::vector<int64_t> pagesToReread(const std::vector<int64_t>& lengths) {
  std::set<int64_t> chosen;
  int64_t before = 0;  // the last page before this one that reported a length
  for (size_t i = 0; i < lengths.size(); ++i) {
    if (lengths[i] < 0) continue;
    const int64_t page = static_cast<int64_t>(i) + 1;
    // With lengths {100, -1, 101, 101} page 3 is compared with page 1, so pages 1 and 3 are
    // chosen; page 4 agrees with page 3.
    if (before > 0 && lengths[static_cast<size_t>(before - 1)] != lengths[i]) {
      chosen.insert(before);
      chosen.insert(page);
    }
    before = page;
  }
  return {chosen.begin(), chosen.end()};
}

std::vector<Alert> mergeReread(FirstRead first, RereadPages again) {
  if (again.empty()) return std::move(first.alerts);
  AlertSightings sightings(first.alerts.size());
  // The whole first read is recorded before merging, otherwise an alert from a later page could be
  // added early and appear twice.
  for (const Alert& a : first.alerts) sightings.see(a);
  std::vector<Alert> merged;
  merged.reserve(first.alerts.size());
  size_t from = 0;
  for (size_t p = 0; p < first.page_ends.size(); ++p) {
    for (; from < first.page_ends[p]; ++from) merged.push_back(std::move(first.alerts[from]));
    auto reread = again.find(static_cast<int64_t>(p) + 1);
    if (reread == again.end()) continue;
    for (Alert& a : reread->second) {
      if (sightings.see(a) == Sighting::kFirst) merged.push_back(std::move(a));
    }
  }
  return merged;
}

}  // namespace atera
