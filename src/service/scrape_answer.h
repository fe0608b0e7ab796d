// One scrape's answer, given exactly once by whichever path comes first: the pass the scrape
// shows (at once, or when the pass it joined ends) or its deadline (a timer of the worker pool).
//
// The contract: a path calls claim() before it answers, and answers (respond) only when claim
// returned true; the first claim wins, every later one returns false. The first claim also
// cancels the deadline's timer, so a scrape answered before its deadline holds no timer, and the
// timer's task (with the request and Respond it holds) is let go of at once. A path may also
// claim and not answer, when the client has gone (isAbandoned): the server would not write it.
//
// Thread-safe: every member may be called from any thread at once.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "base/http_message.h"
#include "service/request_handler.h"
#include "service/worker_pool.h"

namespace atera {

class ScrapeAnswer {
 public:
  // The answer goes to `respond`; `request` tells whether its client has gone.
  ScrapeAnswer(const HttpRequest& request, Respond respond);

  // Keeps the timer of the deadline, for the first claim to cancel; cancels it at once when the
  // answer was claimed already (the scrape was answered while its timer was being set).
  void setDeadline(WorkerPool::Timer timer);
  // True for the first caller only, which must then answer or drop the scrape; cancels the
  // deadline's timer, if one is set and still waiting.
  bool claim();
  // Whether a path has claimed the answer.
  bool claimed() const { return claimed_.load(); }
  // Whether the scrape's client has gone, so that an answer would not be written.
  bool isAbandoned() const { return abandoned_ != nullptr && abandoned_->load(); }
  // Hands `response` to the server; only for the caller whose claim returned true.
  void respond(HttpResponse response) const { respond_(std::move(response)); }

 private:
  const Respond respond_;
  const std::shared_ptr<const std::atomic<bool>> abandoned_;  // null when no server watches
  std::atomic<bool> claimed_{false};
  std::mutex mu_;               // guards deadline_
  WorkerPool::Timer deadline_;  // none until set, and once cancelled
};

}  // namespace atera
