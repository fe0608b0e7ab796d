/*
 * Keeps the start times of the last 60 seconds in a queue under one mutex. Each ask drops the
 * expired ones, then compares what is left with the budget. A refused request asks again with the
 * same Wait.
 */
#include "upstream/request_budget.h"

#include <utility>

namespace atera {

RequestBudget::RequestBudget(size_t perWindow, std::function<Clock::time_point()> now)
    : per_window_(perWindow), now_(std::move(now)) {}

bool RequestBudget::tryStart(Wait& wait, Clock::time_point* retryAt) {
  const Clock::time_point now = now_();
  // Retries keep the first ask: asked at 0 s and started at 12 s adds 12.
  if (!wait.since) wait.since = now;
  std::lock_guard<std::mutex> lock(mutex_);
  dropExpired(now);
  if (starts_.size() < per_window_) {
    starts_.push_back(now);
    wait_seconds_ += std::chrono::duration<double>(now - *wait.since).count();
    wait.since.reset();
    return true;
  }
  // A budget of none has no start to wait for: a window later is as good as any.
  *retryAt = starts_.empty() ? now + kWindow : starts_.front() + kWindow;
  return false;
}

// A start exactly 60 s old is dropped, so a retry right at *retryAt finds its place free.
void RequestBudget::dropExpired(Clock::time_point now) {
  while (!starts_.empty() && now - starts_.front() >= kWindow) starts_.pop_front();
}

size_t RequestBudget::room() {
  const Clock::time_point now = now_();
  std::lock_guard<std::mutex> lock(mutex_);
  dropExpired(now);
  return per_window_ > starts_.size() ? per_window_ - starts_.size() : 0;
}

double RequestBudget::waitSeconds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return wait_seconds_;
}

}  // namespace atera
