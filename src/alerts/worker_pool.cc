#include "alerts/worker_pool.h"

namespace atera {

WorkerPool::WorkerPool(size_t threads) : max_threads_(threads == 0 ? 1 : threads) {}

WorkerPool::~WorkerPool() {
  wait();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void WorkerPool::submit(std::function<void()> task) {
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(task));
    ++pending_;
    start = idle_ < queue_.size() && threads_.size() < max_threads_;
    // The thread is created under the lock so that threads_ is only touched here and in the
    // destructor, after every task is done.
    if (start) threads_.emplace_back([this] { run(); });
  }
  if (!start) work_ready_.notify_one();
}

void WorkerPool::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  all_done_.wait(lock, [this] { return pending_ == 0; });
}

void WorkerPool::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    ++idle_;
    work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    lock.lock();
    if (--pending_ == 0) all_done_.notify_all();
  }
}

}  // namespace atera
