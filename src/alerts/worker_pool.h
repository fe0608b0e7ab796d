// A fixed set of worker threads for the per-alert tasks of one collection pass, so a pass with
// ten thousand alerts runs them through a bounded number of threads (and so a bounded number
// of simultaneous upstream requests).
//
// Thread-safe: submit may be called from any thread; wait and the destructor from the owner.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace atera {

class WorkerPool {
 public:
  // Starts up to `threads` workers, lazily: a worker is started only when a task waits for one.
  explicit WorkerPool(size_t threads);
  // Waits for every submitted task, then stops the workers.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> task);
  // Returns once every task submitted so far has finished.
  void wait();

 private:
  void run();

  const size_t max_threads_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;  // guards queue_, pending_, idle_ and stopping_
  std::condition_variable work_ready_;
  std::condition_variable all_done_;
  std::deque<std::function<void()>> queue_;
  size_t pending_ = 0;  // submitted and not yet finished
  size_t idle_ = 0;     // workers waiting for a task
  bool stopping_ = false;
};

}  // namespace atera
