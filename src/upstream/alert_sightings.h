// One AlertID is one alert: the rule by which the listing and the pass tell a second sighting of
// one alert (Atera's pages moved while they were read, so one alert was shown on two pages) from
// another alert. It lives here alone; the listing's merge of the pages read again and the pass's
// first-sighting filter both ask it.
//
// An alert without an AlertID (0: Atera gave none, or none that reads as a number) matches no
// other sighting, not even another without one: nothing says whether two of them are one alert
// or two. Each use then keeps the data it has:
// - the first-sighting filter keeps every such alert (dropping one could drop an alert that is
//   no repeat; two equal ones are copies like any others, and the pass prunes them by their
//   duplicate key);
// - the merge of a page read again leaves such an alert out: the page's first read already showed
//   whatever stayed on it, and adding that alert again would make it its own duplicate, which the
//   pass would prune (and hand to the DELETE queue). An alert without an AlertID that moved across
//   a page's edge is therefore missing from that one scrape; nothing is deleted because of it.
// A pruned copy without an AlertID goes to the DELETE queue as 0 like any other; its DELETE
// ("alerts/0") names no alert of Atera.
//
// Not thread-safe: an AlertSightings belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "upstream/records.h"

namespace atera {

// What one sighting of an alert is, beside those seen before it.
enum class Sighting {
  kFirst,      // the first sighting of its AlertID
  kRepeat,     // its AlertID was seen already: the same alert again
  kUnmatched,  // it has no AlertID (0), so it matches nothing
};

// The AlertIDs seen so far, in an open-addressed table (0, which is never recorded, marks an
// empty slot): no allocation per sighting.
class AlertSightings {
 public:
  // Room for `expected` AlertIDs; the table grows past them when needed.
  explicit AlertSightings(size_t expected = 0);

  // Records `alert` and says what its sighting is.
  Sighting see(const Alert& alert);

 private:
  bool insert(int64_t id);  // false: seen before
  void grow();

  std::vector<int64_t> slots_;  // a power of two in size, at most half full
  size_t count_ = 0;
};

// Takes each repeated sighting out of `alerts` (the first sighting of each AlertID stays, and
// every alert without one), keeping their order; returns how many went.
size_t dropRepeatedSightings(std::vector<Alert>& alerts);

}  // namespace atera
