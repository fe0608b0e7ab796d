#include "service/scrape_answer.h"

#include <utility>

namespace atera {

ScrapeAnswer::ScrapeAnswer(const HttpRequest& request, Respond respond)
    : respond_(std::move(respond)), abandoned_(request.abandoned) {}

void ScrapeAnswer::setDeadline(WorkerPool::Timer timer) {
  {
    std::lock_guard lock(mu_);
    if (!claimed_.load()) {
      deadline_ = std::move(timer);
      return;
    }
  }
  // Claimed before the timer was kept: the claim found nothing to cancel.
  timer.cancel();
}

bool ScrapeAnswer::claim() {
  if (claimed_.exchange(true)) return false;
  WorkerPool::Timer timer;
  {
    std::lock_guard lock(mu_);
    timer = std::exchange(deadline_, WorkerPool::Timer());
  }
  timer.cancel();
  return true;
}

}  // namespace atera
