// The request budget of one upstream: no more than a set number of requests start in any
// 60-second window. It is a sliding count, not a pacer: up to the whole budget may start at
// once, and the next waits until the oldest start in the window is 60 s old. Requests of the
// listing go before background requests (DELETEs): while a listing request waits, no background
// request starts.
//
// Thread-safe: the sessions of several threads share one budget.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace atera {

// The order in which waiting requests start: listing pages, then other requests (lookups), then
// background requests (DELETEs).
enum class RequestPriority { kListing, kNormal, kBackground };

class RequestBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kWindow = std::chrono::seconds(60);

  // `perWindow` starts in any kWindow; `now` is the clock (tests give their own).
  explicit RequestBudget(
      size_t perWindow, std::function<Clock::time_point()> now = [] { return Clock::now(); });

  // One request's place with the budget, kept by the request until it starts.
  struct Ticket {
    explicit Ticket(RequestPriority p = RequestPriority::kListing) : priority(p) {}
    RequestPriority priority;
    bool asked = false;          // set at the first tryStart
    Clock::time_point asked_at;  // then
    bool waiting = false;        // a listing request refused a start, not started since
  };

  // Asks for one start now. True: the start is taken, and the time since the ticket's first
  // ask is added to waitSeconds(). False: nothing is taken and *retryAt is the earliest moment a
  // retry can succeed.
  bool tryStart(Ticket& ticket, Clock::time_point* retryAt);

  // A request refused before that will never start now (its session ended): it no longer holds
  // back background requests.
  void forget(Ticket& ticket);

  // Starts that may be taken now without waiting.
  size_t room();

  // Seconds requests have spent waiting for the budget, added as each one starts.
  double waitSeconds() const;
  size_t perWindow() const { return per_window_; }

 private:
  // Forgets the starts that have left the window at `now`, under mutex_.
  void dropExpired(Clock::time_point now);

  const size_t per_window_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;              // guards the members below
  std::deque<Clock::time_point> starts_;  // within the window, oldest first
  size_t listing_waiting_ = 0;
  double wait_seconds_ = 0;
};

}  // namespace atera
