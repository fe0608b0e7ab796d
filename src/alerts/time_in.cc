/*
 * Looks the zone up by name and attaches it to the instant, leaving the moment itself unchanged.
 */
#include "alerts/time_in.h"

#include "base/zone.h"

namespace atera {

Instant TimeIn(const Instant& t, const std::string& name, std::string* error) {
  std::string why;
  ZonePtr zone = loadZone(name, &why);
  if (!zone) {
    if (error) *error = why;
    return t;
  }
  return inZone(t, std::move(zone));
}

}  // namespace atera
