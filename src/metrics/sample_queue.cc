#include "metrics/sample_queue.h"

#include <algorithm>

namespace atera::metrics {

SampleQueue::SampleQueue(size_t capacity, size_t producers)
    : capacity_(std::max<size_t>(capacity, 1)),
      wake_batch_(std::max<size_t>(capacity_ / 4, 1)),
      ring_(capacity_),
      producers_left_(producers) {}

void SampleQueue::send(Metric metric) {
  std::unique_lock<std::mutex> lock(mu_);
  if (count_ == capacity_) {
    // The consumer must run to make room: wake it before sleeping.
    if (consumer_waiting_) {
      consumer_waiting_ = false;
      not_empty_.notify_one();
    }
    ++producers_waiting_;
    not_full_.wait(lock, [this] { return count_ < capacity_; });
    --producers_waiting_;
  }
  ring_[(head_ + count_) % capacity_] = std::move(metric);
  ++count_;
  if (consumer_waiting_ && count_ >= wake_batch_) {
    consumer_waiting_ = false;
    lock.unlock();
    not_empty_.notify_one();
  }
}

void SampleQueue::producerDone() {
  std::unique_lock<std::mutex> lock(mu_);
  if (producers_left_ > 0) --producers_left_;
  if (consumer_waiting_) {
    consumer_waiting_ = false;
    lock.unlock();
    not_empty_.notify_one();
  }
}

bool SampleQueue::takeAll(std::vector<Metric>* out) {
  out->clear();
  std::unique_lock<std::mutex> lock(mu_);
  // Waits for a batch, for the end of every producer, or for samples behind which a producer
  // is blocked; a smaller remainder is taken once the producers are done.
  while (count_ < wake_batch_ && producers_left_ > 0 && (count_ == 0 || producers_waiting_ == 0)) {
    consumer_waiting_ = true;
    not_empty_.wait(lock);
  }
  consumer_waiting_ = false;
  if (count_ == 0) return false;
  out->reserve(count_);
  for (size_t i = 0; i < count_; ++i) out->push_back(std::move(ring_[(head_ + i) % capacity_]));
  head_ = (head_ + count_) % capacity_;
  count_ = 0;
  const bool wake = producers_waiting_ > 0;
  lock.unlock();
  if (wake) not_full_.notify_all();
  return true;
}

}  // namespace atera::metrics
