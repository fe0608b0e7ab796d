// The request budget of one upstream: no more than a set number of requests start in any
// 60-second window. It is a sliding count, not a pacer: up to the whole budget may start at
// once, and the next waits until the oldest start in the window is 60 s old. It knows nothing of
// what the requests are: the order in which a session's requests ask lives in its StartQueue,
// and the rule that no DELETE starts while a listing is read in the DeleteQueue's hold.
//
// Thread-safe: the sessions of several threads share one budget.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace atera {

class RequestBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kWindow = std::chrono::seconds(60);

  // `perWindow` starts in any kWindow; `now` is the clock (tests give their own).
  explicit RequestBudget(
      size_t perWindow, std::function<Clock::time_point()> now = [] { return Clock::now(); });

  // One request's wait for its start, kept by the request from its first ask until it starts.
  struct Wait {
    std::optional<Clock::time_point> since;  // the first tryStart; none once the start is taken
  };

  // Asks for one start now. True: the start is taken, the time since `wait`'s first ask is added
  // to waitSeconds(), and `wait` is over (ready for the request's next start). False: nothing is
  // taken and *retryAt is the earliest moment a retry can succeed, when the oldest start in the
  // window leaves it.
  bool tryStart(Wait& wait, Clock::time_point* retryAt);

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
  double wait_seconds_ = 0;
};

}  // namespace atera
