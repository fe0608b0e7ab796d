/*
 * Tells first from repeated alert ids with an open-addressing hash set in one flat vector, where 0
 * marks a free slot. The size stays a power of two, so a mask can wrap the probe, and at most half
 * the slots are filled, so each probe ends.
 */
#include "upstream/alert_sightings.h"

#include <utility>

namespace atera {
namespace {

size_t slotOf(int64_t id, size_t mask) {
  uint64_t h = static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ULL;
  return static_cast<size_t>(h ^ (h >> 29)) & mask;
}

}  // namespace

AlertSightings::AlertSightings(size_t expected) {
  // Room for twice the expected ids avoids growing: 20 expected gives 64 slots.
  size_t n = 16;
  while (n < 2 * expected) n *= 2;
  slots_.assign(n, 0);
}

Sighting AlertSightings::see(const Alert& alert) {
  // Id 0 would look like a free slot, so it never reaches insert.
  if (alert.AlertID == 0) return Sighting::kUnmatched;
  return insert(alert.AlertID) ? Sighting::kFirst : Sighting::kRepeat;
}

bool AlertSightings::insert(int64_t id) {
  const size_t mask = slots_.size() - 1;
  for (size_t slot = slotOf(id, mask);; slot = (slot + 1) & mask) {
    if (slots_[slot] == id) return false;
    if (slots_[slot] != 0) continue;
    slots_[slot] = id;
    // With 16 slots the ninth id triggers growth to 32.
    if (2 * ++count_ > slots_.size()) grow();
    return true;
  }
}

void AlertSightings::grow() {
  std::vector<int64_t> old(slots_.size() * 2, 0);
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  for (int64_t id : old) {
    if (id == 0) continue;
    // The mask has changed, so each id's slot is computed anew.
    size_t slot = slotOf(id, mask);
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = id;
  }
}

size_t dropRepeatedSightings(std::vector<Alert>& alerts) {
  AlertSightings sightings(alerts.size());
  size_t kept = 0;
  for (size_t i = 0; i < alerts.size(); ++i) {
    if (sightings.see(alerts[i]) == Sighting::kRepeat) continue;
    // Never a self-move: that would leave the alert's texts empty.
    if (kept != i) alerts[kept] = std::move(alerts[i]);
    ++kept;
  }
  const size_t dropped = alerts.size() - kept;
  alerts.resize(kept);
  return dropped;
}

}  // namespace atera
