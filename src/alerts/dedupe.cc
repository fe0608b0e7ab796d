#include "alerts/dedupe.h"

#include <cstdint>
#include <functional>
#include <string_view>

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

bool ContainTwice(const std::vector<Alert>& alerts, const Alert& alert) {
  int seen = 0;
  for (const Alert& other : alerts) {
    if (sameDuplicateKey(other, alert) && ++seen == 2) return true;
  }
  return false;
}

namespace {

// A hash of the six key fields, each with its length, so that moving a byte from one field to
// the next changes the hash.
uint64_t duplicateKeyHash(const Alert& alert) {
  uint64_t h = 0x9E3779B97F4A7C15ULL;
  for (const std::string* part : duplicateKeyFields(alert)) {
    h ^= std::hash<std::string_view>{}(*part) + part->size();
    h = ((h << 29) | (h >> 35)) * 0xBF58476D1CE4E5B9ULL;
  }
  return h ^ (h >> 31);
}

}  // namespace

std::vector<size_t> duplicatesToPrune(const std::vector<Alert>& alerts) {
  // Counting the members of each key once answers ContainTwice for every alert without scanning
  // the list again (10,000 alerts would make that 10^8 comparisons). The keys are told apart in
  // an open-addressed table of positions by their hash, and keys with equal hashes by their
  // fields, so a collision never joins two keys; nothing is allocated per alert.
  size_t slots = 16;
  while (slots < 2 * alerts.size()) slots *= 2;
  const size_t mask = slots - 1;
  std::vector<uint64_t> hashes(slots);
  std::vector<uint32_t> first(slots, 0);         // position + 1 of a key's first alert; 0: empty
  std::vector<uint32_t> left(alerts.size(), 0);  // by a key's first position: members not seen
  std::vector<uint32_t> group(alerts.size());    // each alert's key, as its first position
  for (size_t i = 0; i < alerts.size(); ++i) {
    const uint64_t h = duplicateKeyHash(alerts[i]);
    for (size_t slot = h & mask;; slot = (slot + 1) & mask) {
      if (first[slot] == 0) {
        first[slot] = static_cast<uint32_t>(i + 1);
        hashes[slot] = h;
        group[i] = static_cast<uint32_t>(i);
        break;
      }
      if (hashes[slot] == h && sameDuplicateKey(alerts[first[slot] - 1], alerts[i])) {
        group[i] = first[slot] - 1;
        break;
      }
    }
    ++left[group[i]];
  }
  std::vector<size_t> pruned;
  for (size_t i = 0; i < alerts.size(); ++i) {
    uint32_t& n = left[group[i]];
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
