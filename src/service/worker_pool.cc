#include "service/worker_pool.h"

#include <sched.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>

#include "base/log.h"

namespace atera {
namespace {

namespace net = boost::asio;

// Runs `task`; an exception it throws ends the task, not the worker.
void runLogged(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    logLine(std::string("worker pool: a task failed: ") + e.what());
  }
}

}  // namespace

unsigned availableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::thread::hardware_concurrency();
}

int workerCountFor(int64_t setting, unsigned cores) {
  if (setting > 0) return static_cast<int>(std::min<int64_t>(setting, INT32_MAX));
  return static_cast<int>(std::clamp<unsigned>(cores, kMinAutoWorkers, kMaxAutoWorkers));
}

struct WorkerPool::Impl {
  explicit Impl(int threads) : pool(static_cast<std::size_t>(std::max(1, threads))) {
    // The first timer of the pool makes the reactor every timer then shares (three descriptors):
    // made now, so the descriptors of the process don't grow at the first scrape with a deadline.
    const net::steady_timer first(pool.get_executor());
  }

  net::thread_pool pool;
  mutable std::mutex mu;  // guards the two members below and every operation on a waiting timer
  // Set once join begins: no timer is started any more, and one that comes due drops its task.
  bool joining = false;
  // The timers of postAt still waiting; each leaves the set when it is cancelled or its wait
  // completes, whichever comes first, and only the one that takes it out decides its task's fate.
  std::unordered_set<net::steady_timer*> waiting;
};

WorkerPool::WorkerPool(int threads) : impl_(std::make_shared<Impl>(threads)) {}

WorkerPool::~WorkerPool() {
  try {
    join();
  } catch (const std::exception& e) {
    // A lock or a timer's cancel that failed; the thread pool's own destructor still joins.
    logLine(std::string("worker pool: join failed: ") + e.what());
  }
}

void WorkerPool::post(std::function<void()> task) {
  net::post(impl_->pool, [task = std::move(task)] { runLogged(task); });
}

WorkerPool::Timer WorkerPool::postAt(std::chrono::steady_clock::time_point when,
                                     std::function<void()> task) {
  std::lock_guard lock(impl_->mu);
  if (impl_->joining) return Timer();
  // A waiting timer counts as work of the pool: join cancels it rather than wait for it.
  auto timer = std::make_shared<net::steady_timer>(impl_->pool.get_executor(), when);
  impl_->waiting.insert(timer.get());
  // The completion never runs inside async_wait, so it may take the lock itself. A timer that
  // came due while being cancelled is no longer in the set: its task is dropped.
  timer->async_wait(
      [impl = impl_.get(), timer, task = std::move(task)](const boost::system::error_code& ec) {
        {
          std::lock_guard lock(impl->mu);
          const bool stillWaiting = impl->waiting.erase(timer.get()) > 0;
          if (!stillWaiting || ec || impl->joining) return;
        }
        runLogged(task);
      });
  return Timer(impl_, timer);
}

bool WorkerPool::Timer::cancel() const {
  const std::shared_ptr<Impl> impl = impl_.lock();
  const std::shared_ptr<void> timer = timer_.lock();
  if (impl == nullptr || timer == nullptr) return false;
  auto* waiting = static_cast<net::steady_timer*>(timer.get());
  std::lock_guard lock(impl->mu);
  if (impl->waiting.erase(waiting) == 0) return false;
  // Its completion runs soon with operation_aborted and lets go of the task.
  waiting->cancel();
  return true;
}

size_t WorkerPool::timersWaiting() const {
  std::lock_guard lock(impl_->mu);
  return impl_->waiting.size();
}

void WorkerPool::join() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->joining = true;
    for (net::steady_timer* timer : impl_->waiting) timer->cancel();
  }
  impl_->pool.join();
}

}  // namespace atera
