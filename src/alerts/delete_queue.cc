#include "alerts/delete_queue.h"

#include "alerts/upstream_failure.h"
#include "base/log.h"
#include "upstream/atera.h"

namespace atera {

void deleteDuplicateAsync(HttpSession& session, const std::string& url, const std::string& apiKey,
                          int64_t alertID, RequestBudget* budget, UpstreamFailureMode onFailure,
                          std::function<void()> then) {
  deleteAlertAsync(
      session, url, apiKey, alertID,
      [alertID, onFailure, then = std::move(then)](const DeleteResult& result) {
        if (result.failure) {
          onUpstreamFailure(*result.failure, onFailure);
        } else if (!result.deleted) {
          logPrintln("Erreur pendant la supression de l'alerte dans atera",
                     std::to_string(alertID));
        }
        if (then) then();
      },
      budget);
}

DeleteQueue::DeleteQueue(HttpClient& client, std::string url, std::string apiKey,
                         RequestBudget* budget, UpstreamFailureMode onFailure)
    : client_(client),
      url_(std::move(url)),
      api_key_(std::move(apiKey)),
      budget_(budget),
      on_failure_(onFailure) {}

DeleteQueue::~DeleteQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    queue_.clear();
    if (active_ != nullptr) active_->cancel();
  }
  work_.notify_all();
  if (thread_.joinable()) thread_.join();
}

size_t DeleteQueue::add(const std::vector<int64_t>& alertIDs, std::unique_ptr<HttpSession> warm) {
  size_t added = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return 0;
    for (int64_t id : alertIDs) {
      if (!pending_.insert(id).second) continue;
      queue_.push_back(id);
      ++added;
    }
    if (added > 0 && active_ == nullptr && warm_ == nullptr) warm_ = std::move(warm);
    if (added > 0 && !thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  if (added > 0) work_.notify_one();
  // A session not kept closes its connections here, on the caller's thread.
  return added;
}

size_t DeleteQueue::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

void DeleteQueue::waitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return pending_.empty() || stopping_; });
}

std::vector<int64_t> DeleteQueue::takeStartable() {
  std::vector<int64_t> ids;
  while (in_flight_ < kMaxDeletesInFlight && !queue_.empty()) {
    ids.push_back(queue_.front());
    queue_.pop_front();
    ++in_flight_;
  }
  return ids;
}

void DeleteQueue::submit(HttpSession& session, const std::vector<int64_t>& ids) {
  for (int64_t id : ids) {
    deleteDuplicateAsync(session, url_, api_key_, id, budget_, on_failure_, [this, &session, id] {
      std::vector<int64_t> next;
      bool idle = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        --in_flight_;
        pending_.erase(id);
        next = takeStartable();
        idle = pending_.empty();
      }
      if (idle) idle_.notify_all();
      // Completions run on the session's thread, which may queue more on it.
      submit(session, next);
    });
  }
}

void DeleteQueue::run() {
  for (;;) {
    std::vector<int64_t> first;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
    }
    // A session per busy spell: its connections close when the queue has run dry.
    std::unique_ptr<HttpSession> session;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      session = std::move(warm_);
    }
    if (session == nullptr) session = std::make_unique<HttpSession>(client_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      active_ = session.get();
      first = takeStartable();
    }
    submit(*session, first);
    session->run();
    std::lock_guard<std::mutex> lock(mutex_);
    active_ = nullptr;
    if (stopping_) return;
  }
}

}  // namespace atera
