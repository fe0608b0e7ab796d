#include "upstream/alert_sightings.h"

#include <utility>

namespace atera {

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
