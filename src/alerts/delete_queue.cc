#include "alerts/delete_queue.h"

#include "alerts/upstream_failure.h"
#include "base/log.h"
#include "upstream/atera.h"
#include "upstream/rest.h"

namespace atera {

void deleteDuplicateAsync(HttpSession& session, const std::string& url, const std::string& apiKey,
                          int64_t alertID, RequestBudget* budget, UpstreamFailureMode onFailure,
                          std::function<void()> then, bool startTaken) {
  deleteAlertAsync(
      session, url, apiKey, alertID,
      [alertID, onFailure, then = std::move(then),
       target = alertDeleteURL(url, alertID)](const DeleteResult& result) {
        if (result.answer.failure) {
          onUpstreamFailure(*result.answer.failure, onFailure);
        } else if (!result.deleted()) {
          for (const std::string& line :
               statusFailureLines(HttpMethod::kDelete, target, result.answer)) {
            logLine(line);
          }
          logPrintln("Erreur pendant la supression de l'alerte dans atera",
                     std::to_string(alertID));
        }
        if (then) then();
      },
      budget, startTaken);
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
  quiet_.notify_all();
  idle_.notify_all();
  if (thread_.joinable()) thread_.join();
}

size_t DeleteQueue::add(const std::vector<int64_t>& alertIDs) {
  size_t added = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return 0;
    for (int64_t id : alertIDs) {
      if (!pending_.insert(id).second) continue;
      queue_.push_back(id);
      ++added;
    }
    if (added > 0 && !thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  if (added > 0) work_.notify_one();
  return added;
}

DeleteQueue::ListingHold::ListingHold(ListingHold&& other) noexcept : queue_(other.queue_) {
  other.queue_ = nullptr;
}

DeleteQueue::ListingHold::~ListingHold() {
  if (queue_ != nullptr) queue_->endHold({}, {}, false);
}

void DeleteQueue::ListingHold::end(const std::vector<int64_t>& published,
                                   const std::vector<int64_t>& pruned, bool complete) {
  if (queue_ == nullptr) return;
  queue_->endHold(published, pruned, complete);
  queue_ = nullptr;
}

DeleteQueue::ListingHold DeleteQueue::holdForListing() {
  std::unique_lock<std::mutex> lock(mutex_);
  ++holds_;
  quiet_.wait(lock, [this] { return in_flight_ == 0 || stopping_; });
  return ListingHold(this);
}

void DeleteQueue::endHold(const std::vector<int64_t>& published, const std::vector<int64_t>& pruned,
                          bool complete) {
  bool idle = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --holds_;
    // A complete listing keeps exactly the DELETEs it pruned again; another drops those of the
    // alerts it shows. Nothing is in flight while a listing holds the queue, so each of these is
    // still queued.
    const std::unordered_set<int64_t> ids =
        complete ? std::unordered_set<int64_t>(pruned.begin(), pruned.end())
                 : std::unordered_set<int64_t>(published.begin(), published.end());
    std::erase_if(queue_, [&](int64_t id) {
      const bool listed = ids.count(id) != 0;
      const bool drop = complete ? !listed : listed;
      if (drop) pending_.erase(id);
      return drop;
    });
    idle = pending_.empty();
  }
  if (idle) idle_.notify_all();
  add(pruned);
  work_.notify_one();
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
  if (holds_ > 0) return ids;
  while (in_flight_ < kMaxDeletesInFlight && !queue_.empty()) {
    if (budget_ != nullptr) {
      if (!budget_->tryStart(budget_wait_, &retry_at_)) break;
    }
    ids.push_back(queue_.front());
    queue_.pop_front();
    ++in_flight_;
  }
  return ids;
}

void DeleteQueue::submit(HttpSession& session, const std::vector<int64_t>& ids) {
  for (int64_t id : ids) {
    deleteDuplicateAsync(
        session, url_, api_key_, id, budget_, on_failure_,
        [this, &session, id] {
          std::vector<int64_t> next;
          bool idle = false;
          bool quiet = false;
          {
            std::lock_guard<std::mutex> lock(mutex_);
            --in_flight_;
            pending_.erase(id);
            next = takeStartable();
            idle = pending_.empty();
            quiet = in_flight_ == 0;
          }
          if (idle) idle_.notify_all();
          if (quiet) quiet_.notify_all();
          // Completions run on the session's thread, which may queue more on it.
          submit(session, next);
        },
        /*startTaken=*/true);
  }
}

void DeleteQueue::run() {
  for (;;) {
    std::vector<int64_t> first;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      for (;;) {
        if (stopping_) return;
        if (queue_.empty() || holds_ > 0) {
          work_.wait(lock);
          continue;
        }
        first = takeStartable();
        if (!first.empty()) break;
        // The budget refused: ask again when it said, or sooner when woken.
        work_.wait_until(lock, retry_at_);
      }
    }
    // A session per busy spell; its requests go out on the client's kept connections.
    HttpSession session(client_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      active_ = &session;
      if (stopping_) {
        active_ = nullptr;
        return;
      }
    }
    submit(session, first);
    session.run();
    std::lock_guard<std::mutex> lock(mutex_);
    active_ = nullptr;
    if (stopping_) return;
  }
}

}  // namespace atera
