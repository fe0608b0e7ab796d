#include "upstream/request_budget.h"

#include <utility>

namespace atera {

RequestBudget::RequestBudget(size_t perWindow, std::function<Clock::time_point()> now)
    : per_window_(perWindow), now_(std::move(now)) {}

bool RequestBudget::tryStart(Ticket& ticket, Clock::time_point* retryAt) {
  const Clock::time_point now = now_();
  if (!ticket.asked) {
    ticket.asked = true;
    ticket.asked_at = now;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  dropExpired(now);
  const bool room = starts_.size() < per_window_;
  const bool heldBack = ticket.priority == RequestPriority::kBackground && listing_waiting_ > 0;
  if (room && !heldBack) {
    starts_.push_back(now);
    if (ticket.waiting) {
      ticket.waiting = false;
      --listing_waiting_;
    }
    wait_seconds_ += std::chrono::duration<double>(now - ticket.asked_at).count();
    return true;
  }
  if (ticket.priority != RequestPriority::kBackground && !ticket.waiting) {
    ticket.waiting = true;
    ++listing_waiting_;
  }
  // With room left, a held-back request can go once the waiting listing request has taken its
  // start: look again shortly. Without room, the oldest start leaves the window first.
  *retryAt = room ? now + std::chrono::milliseconds(10) : starts_.front() + kWindow;
  return false;
}

void RequestBudget::forget(Ticket& ticket) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ticket.waiting) {
    ticket.waiting = false;
    --listing_waiting_;
  }
}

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
