// The order in which an HttpSession's queued requests start, apart from libcurl: the session
// hands each request over with its host and pacing, and asks which of them start now and when to
// look again. The rules:
//   - a request waits until its not-before time (a Retry-After), then goes ahead of the requests
//     of its host and priority that wait;
//   - listing requests start first, then normal ones;
//   - each host ("scheme://host:port") has a bound on its requests in flight, and the session one
//     on all of them;
//   - each start takes one start from the request's budget, if it has one (unless the caller took
//     it already: `start_taken`); a budget that refuses lets the requests that don't need it go
//     by, and says when to look again;
//   - a request that goes on (a redirect hop) keeps its place under its host's bound and goes
//     back ahead of its host's waiting requests of its priority.
// The clock is the caller's.
//
// Not thread-safe: one session's thread uses it. The budgets it asks are thread-safe and may be
// shared by several sessions.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "upstream/request_budget.h"

namespace atera {

// The order in which a session's waiting requests start: the listing's pages, then the others (a
// pass's lookups; the DELETE queue's session holds only DELETEs, all normal).
enum class RequestPriority { kListing, kNormal };

class StartQueue {
 public:
  using Clock = std::chrono::steady_clock;
  // The caller's name for a request, unique among the requests the queue holds.
  using Id = uint64_t;

  struct Item {
    std::string host;       // the key of the host's bound
    size_t host_limit = 1;  // that bound, the same for every request of the host
    RequestPriority priority = RequestPriority::kNormal;
    Clock::time_point not_before{};
    RequestBudget* budget = nullptr;  // null: no budget
    bool start_taken = false;         // the caller took the first start from `budget` already
  };

  // At most `maxInFlight` requests are in flight at once.
  explicit StartQueue(size_t maxInFlight);
  StartQueue(const StartQueue&) = delete;
  StartQueue& operator=(const StartQueue&) = delete;

  // Queues a request behind those of its host and priority, or, when its not-before time is
  // after `now`, until then.
  void add(Id id, Item item, Clock::time_point now);

  // Starts, in order, the waiting requests that may start at `now`: `start` is called with each
  // and returns false when the request could not start, which ends it (its slot is free at once).
  // `start` must not call the queue. Returns when to look again, if anything waits on a clock.
  std::optional<Clock::time_point> next(Clock::time_point now,
                                        const std::function<bool(Id)>& start);

  // A request in flight goes on with another start (a redirect hop): it waits at the front of its
  // host's requests of its priority, keeps its place under its host's bound, and takes a new
  // start from its budget.
  void requeue(Id id);

  // A request in flight has ended: its place under the bounds is free.
  void finished(Id id);

  // Whether a request waits to start (a not-before time included).
  bool waiting() const { return items_.size() > in_flight_; }

 private:
  static constexpr size_t kLevels = 2;  // one per RequestPriority

  struct Entry {
    size_t host = 0;  // index in hosts_
    RequestPriority priority = RequestPriority::kNormal;
    Clock::time_point not_before{};
    RequestBudget* budget = nullptr;
    RequestBudget::Wait wait;  // for the next start, from its first ask
    bool start_taken = false;  // the next start is taken from the budget already
    bool holds_slot = false;   // counted in its host's busy
    bool in_flight = false;
  };
  struct Host {
    size_t limit = 1;
    size_t busy = 0;
    std::array<std::list<Id>, kLevels> waiting;  // by priority, each oldest first
  };

  void place(Id id, bool front);

  const size_t max_in_flight_;
  size_t in_flight_ = 0;
  std::unordered_map<Id, Entry> items_;  // waiting, delayed or in flight
  std::vector<Host> hosts_;              // in the order they were first seen
  std::unordered_map<std::string, size_t> host_index_;
  std::vector<Id> delayed_;  // waiting for their not-before time, in the order they came
};

}  // namespace atera
