// The bounded queue between the collectors of one gathering and the gathering thread: any
// number of producers send samples, one consumer takes them in arrival order.
//
// Thread-safe: send and producerDone may be called from any thread, takeAll from one consumer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "metrics/collector.h"

namespace atera::metrics {

class SampleQueue : public MetricSink {
 public:
  // A queue holding at most `capacity` (>= 1) samples, fed by `producers` producers, each of
  // which calls producerDone once when it has sent its last sample.
  SampleQueue(size_t capacity, size_t producers);

  // Appends `metric`; blocks while the queue is full.
  void send(Metric metric) override;
  // Marks the end of one producer's samples.
  void producerDone();
  // Moves every queued sample, in arrival order, to the end of *out (cleared first); blocks
  // while the queue is empty and some producer is not done. Returns false, with *out empty,
  // once every producer is done and nothing is left.
  bool takeAll(std::vector<Metric>* out);

 private:
  const size_t capacity_;
  // A sleeping consumer is woken once this many samples wait (or a producer blocks or ends),
  // not for every sample: one wake-up per batch instead of a thread switch per sample.
  const size_t wake_batch_;
  std::mutex mu_;  // guards everything below
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::vector<Metric> ring_;  // capacity_ slots; the queued ones start at head_
  size_t head_ = 0;
  size_t count_ = 0;
  size_t producers_left_;
  size_t producers_waiting_ = 0;
  bool consumer_waiting_ = false;
};

}  // namespace atera::metrics
