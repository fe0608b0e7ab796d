#include "alerts/dedupe.h"

namespace atera {

bool sameDuplicateKey(const Alert& a, const Alert& b) {
  return a.Title == b.Title && a.CustomerName == b.CustomerName &&
         a.AlertCategoryID == b.AlertCategoryID && a.Severity == b.Severity &&
         a.DeviceName == b.DeviceName && a.DeviceGUID == b.DeviceGUID;
}

bool ContainTwice(const std::vector<Alert>& alerts, const Alert& alert) {
  int seen = 0;
  for (const Alert& other : alerts) {
    if (sameDuplicateKey(other, alert) && ++seen == 2) return true;
  }
  return false;
}

void RemoveToSlice(std::vector<Alert>& alerts, size_t index) {
  if (index + 1 != alerts.size()) alerts[index] = std::move(alerts.back());
  alerts.pop_back();
}

}  // namespace atera
