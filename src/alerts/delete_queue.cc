#include "alerts/delete_queue.h"

#include <functional>

#include "alerts/upstream_failure.h"
#include "base/log.h"
#include "upstream/atera.h"
#include "upstream/rest.h"

namespace atera {
namespace {

// The DELETE of one pruned duplicate, queued on `session` within `budget`
// (when not null; `startTaken`: the caller took its first start already): a DELETE answered outside
// 2xx logs its statusFailureLines, then "Erreur pendant la supression de l'alerte dans
// atera <AlertID>"; one that gets no answer goes to onUpstreamFailure with `onFailure`. `then`
// (when set) runs after, on the session's thread.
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

// Drops from `queue` (and from `pending`) each queued DELETE whose AlertID `drops` picks.
template <typename Drops>
void dropQueued(std::deque<int64_t>& queue, std::unordered_set<int64_t>& pending, Drops drops) {
  std::erase_if(queue, [&](int64_t id) {
    if (!drops(id)) return false;
    pending.erase(id);
    return true;
  });
}

// A complete listing keeps only what it pruned again: it read every page, so a queued DELETE
// whose alert it did not prune this time names an alert it saw alone (no longer a copy) or not
// at all (gone already).
void keepOnlyPrunedAgain(std::deque<int64_t>& queue, std::unordered_set<int64_t>& pending,
                         const std::vector<int64_t>& pruned) {
  const std::unordered_set<int64_t> again(pruned.begin(), pruned.end());
  dropQueued(queue, pending, [&](int64_t id) { return again.count(id) == 0; });
}

// A partial listing drops what it shows: the alerts it shows stay in Atera, while a queued
// DELETE of another may be a copy on a page it missed, and keeps its place.
void dropShown(std::deque<int64_t>& queue, std::unordered_set<int64_t>& pending,
               const std::vector<int64_t>& shown) {
  const std::unordered_set<int64_t> ids(shown.begin(), shown.end());
  dropQueued(queue, pending, [&](int64_t id) { return ids.count(id) != 0; });
}

}  // namespace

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
  // A partial listing that shows nothing: the queue stays as it was.
  if (queue_ != nullptr) queue_->endHold(ListingSeen{});
}

void DeleteQueue::ListingHold::end(const ListingSeen& seen) {
  if (queue_ == nullptr) return;
  queue_->endHold(seen);
  queue_ = nullptr;
}

DeleteQueue::ListingHold DeleteQueue::holdForListing() {
  std::unique_lock<std::mutex> lock(mutex_);
  ++holds_;
  quiet_.wait(lock, [this] { return in_flight_ == 0 || stopping_; });
  return ListingHold(this);
}

void DeleteQueue::endHold(const ListingSeen& seen) {
  bool idle = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --holds_;
    // Nothing is in flight while a listing holds the queue, so every DELETE of the queue's from
    // before the end of the hold is still queued, and goes by one of the two rules.
    if (seen.complete) {
      keepOnlyPrunedAgain(queue_, pending_, seen.pruned);
    } else {
      dropShown(queue_, pending_, seen.shown);
    }
    idle = pending_.empty();
  }
  if (idle) idle_.notify_all();
  add(seen.pruned);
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
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // One locked section per wake-up: wait until something may start, take it, and make the
    // spell's session the one the destructor cancels.
    std::vector<int64_t> first;
    while (!stopping_ && (first = takeStartable()).empty()) {
      if (queue_.empty() || holds_ > 0) {
        work_.wait(lock);
      } else {
        // The budget refused: ask again when it said, or sooner when woken.
        work_.wait_until(lock, retry_at_);
      }
    }
    if (stopping_) return;
    // A session per busy spell; its requests go out on the client's kept connections. Making one
    // allocates and sends nothing.
    HttpSession session(client_);
    active_ = &session;
    lock.unlock();
    // Completions take the lock themselves, on this thread, while the session runs.
    submit(session, first);
    session.run();
    lock.lock();
    active_ = nullptr;
    if (stopping_) {
      // A cancelled session lets go of its requests in the pool without the lock.
      lock.unlock();
      return;
    }
    // The session has run and holds no request: it goes here, under the lock the next wait
    // goes on with.
  }
}

}  // namespace atera
