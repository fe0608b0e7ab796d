// Conversion of an instant to a named zone of the time-zone database.
#pragma once

#include <string>

#include "base/instant.h"

namespace atera {

// Loads zone `name` (see loadZone) and returns `t` shown in it. When the zone can't be loaded,
// returns `t` unchanged and sets *error (when given) to the reason.
Instant TimeIn(const Instant& t, const std::string& name, std::string* error);

}  // namespace atera
