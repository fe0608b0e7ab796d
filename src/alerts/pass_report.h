// What one collection pass did, for the exporter's own metrics about its passes.
//
// A plain value: copied, never shared while it is written.
#pragma once

#include <cstddef>

namespace atera {

struct PassReport {
  size_t listed = 0;             // alerts in the listing, duplicates included
  size_t repeated = 0;           // sightings of an AlertID seen before in the listing, dropped
  size_t pruned = 0;             // duplicate copies removed from the list (and deleted in Atera)
  size_t published = 0;          // atera_alert samples sent
  bool listing_complete = true;  // every listing page was answered 2xx
  bool listing_changed = false;  // the pages reported different lengths of the list
};

}  // namespace atera
