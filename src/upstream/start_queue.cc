#include "upstream/start_queue.h"

#include <algorithm>
#include <utility>

namespace atera {

namespace {

size_t levelOf(RequestPriority p) { return static_cast<size_t>(p); }

}  // namespace

StartQueue::StartQueue(size_t maxInFlight) : max_in_flight_(maxInFlight) {}

void StartQueue::add(Id id, Item item, Clock::time_point now) {
  auto [at, fresh] = host_index_.try_emplace(std::move(item.host), hosts_.size());
  if (fresh) hosts_.emplace_back();
  hosts_[at->second].limit = item.host_limit;
  Entry e;
  e.host = at->second;
  e.priority = item.priority;
  e.not_before = item.not_before;
  e.budget = item.budget;
  e.start_taken = item.start_taken;
  items_.insert_or_assign(id, e);
  if (item.not_before > now) {
    delayed_.push_back(id);
  } else {
    place(id, /*front=*/false);
  }
}

void StartQueue::place(Id id, bool front) {
  const Entry& e = items_.at(id);
  std::list<Id>& list = hosts_[e.host].waiting[levelOf(e.priority)];
  if (front) {
    // Redirects holding their host's slots stay ahead of a request without one: behind it, they
    // could wait for a slot that only they can free.
    auto at = list.begin();
    if (!e.holds_slot) {
      while (at != list.end() && items_.at(*at).holds_slot) ++at;
    }
    list.insert(at, id);
  } else {
    list.push_back(id);
  }
}

void StartQueue::requeue(Id id) {
  auto it = items_.find(id);
  if (it == items_.end() || !it->second.in_flight) return;
  it->second.in_flight = false;
  --in_flight_;
  place(id, /*front=*/true);
}

void StartQueue::finished(Id id) {
  auto it = items_.find(id);
  if (it == items_.end() || !it->second.in_flight) return;
  --hosts_[it->second.host].busy;
  --in_flight_;
  items_.erase(it);
}

// Every host's listing requests first, then the normal ones; within a host and priority, in order
// until the host's bound stops them.
std::optional<StartQueue::Clock::time_point> StartQueue::next(
    Clock::time_point now, const std::function<bool(Id)>& start) {
  std::optional<Clock::time_point> wake;
  auto wakeAt = [&wake](Clock::time_point t) {
    if (!wake || t < *wake) wake = t;
  };
  for (auto it = delayed_.begin(); it != delayed_.end();) {
    const Clock::time_point due = items_.at(*it).not_before;
    if (due <= now) {
      place(*it, /*front=*/true);
      it = delayed_.erase(it);
    } else {
      wakeAt(due);
      ++it;
    }
  }
  std::vector<const RequestBudget*> refused;  // asked no more within this walk
  for (size_t level = 0; level < kLevels; ++level) {
    for (Host& host : hosts_) {
      std::list<Id>& list = host.waiting[level];
      for (auto it = list.begin(); it != list.end();) {
        if (in_flight_ >= max_in_flight_) return wake;
        const Id id = *it;
        auto entry = items_.find(id);
        Entry& e = entry->second;
        if (!e.holds_slot && host.busy >= host.limit) break;
        if (e.budget != nullptr && !e.start_taken) {
          if (std::find(refused.begin(), refused.end(), e.budget) != refused.end()) {
            ++it;
            continue;
          }
          Clock::time_point retryAt;
          if (!e.budget->tryStart(e.wait, &retryAt)) {
            refused.push_back(e.budget);
            wakeAt(retryAt);
            ++it;
            continue;
          }
        }
        it = list.erase(it);
        if (!e.holds_slot) ++host.busy;
        e.holds_slot = true;
        // A later start of the request (a redirect hop) takes its own.
        e.start_taken = false;
        if (start(id)) {
          e.in_flight = true;
          ++in_flight_;
        } else {
          --host.busy;
          items_.erase(entry);
        }
      }
    }
  }
  return wake;
}

}  // namespace atera
