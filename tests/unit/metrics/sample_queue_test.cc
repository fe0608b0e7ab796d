/*
 * Checks a bounded queue that hands samples from sending threads to one draining thread. The tests
 * give it a capacity and a producer count, have each producer call producerDone after its last
 * send, and drain with takeAll until it returns false. The batch vector is reused, so takeAll has
 * to replace its contents.
 */
#include "metrics/sample_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace atera::metrics {
namespace {

Metric sample(double v) {
  Metric m;
  m.value = v;
  return m;
}

TEST(SampleQueue, DeliversInArrivalOrderThenReportsTheEnd) {
  SampleQueue queue(10, 1);
  // Three sends fit in the capacity of 10, so one thread can fill and then drain without blocking.
  for (int i = 0; i < 3; ++i) queue.send(sample(i));
  queue.producerDone();
  std::vector<Metric> batch;
  ASSERT_TRUE(queue.takeAll(&batch));
  ASSERT_EQ(batch.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(batch[static_cast<size_t>(i)].value, i);
  EXPECT_FALSE(queue.takeAll(&batch));
  EXPECT_TRUE(batch.empty());
}

TEST(SampleQueue, SendBlocksWhileFull) {
  SampleQueue queue(2, 1);
  std::atomic<int> sent{0};
  std::thread producer([&] {
    for (int i = 0; i < 3; ++i) {
      queue.send(sample(i));
      ++sent;
    }
    queue.producerDone();
  });
  // The third send stays blocked: nobody takes anything yet.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sent.load() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Gives a third send that fails to block time to raise the count to 3 before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sent.load(), 2);

  std::vector<double> values;
  std::vector<Metric> batch;
  // Draining must precede the join: the producer can't finish until its third send finds room.
  while (queue.takeAll(&batch)) {
    EXPECT_LE(batch.size(), 2u);
    for (const auto& m : batch) values.push_back(m.value);
  }
  producer.join();
  EXPECT_EQ(values, (std::vector<double>{0, 1, 2}));
}

TEST(SampleQueue, ManyProducersAllDelivered) {
  constexpr int kProducers = 8;
  constexpr int kEach = 2000;
  SampleQueue queue(16, kProducers);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&queue] {
      for (int i = 0; i < kEach; ++i) queue.send(sample(1));
      queue.producerDone();
    });
  }
  size_t total = 0;
  std::vector<Metric> batch;
  while (queue.takeAll(&batch)) {
    EXPECT_LE(batch.size(), 16u);
    total += batch.size();
  }
  for (auto& t : producers) t.join();
  // 8 * 2000 = 16000 samples; an end reported before the eighth producerDone could lose some.
  EXPECT_EQ(total, static_cast<size_t>(kProducers * kEach));
}

TEST(SampleQueue, NoProducersMeansNothing) {
  SampleQueue queue(4, 0);
  std::vector<Metric> batch;
  // No producerDone will ever come here, so waiting for one would hang.
  EXPECT_FALSE(queue.takeAll(&batch));
}

}  // namespace
}  // namespace atera::metrics
