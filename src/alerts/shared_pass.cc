#include "alerts/shared_pass.h"

#include <utility>

namespace atera {
namespace {

// Keeps what a pass sends, whichever thread sends it, so that several scrapes can show it.
class KeptSamples : public metrics::MetricSink {
 public:
  explicit KeptSamples(std::vector<metrics::Metric>& out) : out_(out) {}
  void send(metrics::Metric metric) override {
    std::lock_guard<std::mutex> lock(mutex_);
    out_.push_back(std::move(metric));
  }

 private:
  std::mutex mutex_;  // guards out_
  std::vector<metrics::Metric>& out_;
};

}  // namespace

SharedPass::SharedPass(RunPass run, std::chrono::steady_clock::duration reuseFor, PassClocks clocks)
    : run_(std::move(run)), reuse_for_(reuseFor), clocks_(std::move(clocks)) {}

PassShare SharedPass::obtain() {
  std::shared_ptr<Running> running;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (last_ != nullptr && clocks_.steady() - last_->ended < reuse_for_) {
      return PassShare{last_, nullptr};
    }
    if (running_ != nullptr) {
      std::shared_ptr<Running> joined = running_;
      ++joined->waiting;
      ended_.wait(lock, [&] { return joined->outcome != nullptr; });
      return PassShare{joined->outcome, nullptr};
    }
    running = std::make_shared<Running>();
    running_ = running;
  }
  std::unique_ptr<PassOutcome> outcome;
  try {
    outcome = runOnce();
  } catch (...) {
    // Nobody may wait for ever on a pass that will not end normally.
    publish(running, std::make_unique<PassOutcome>());
    throw;
  }
  return publish(running, std::move(outcome));
}

uint64_t SharedPass::passesRun() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return passes_;
}

size_t SharedPass::waitingForPass() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_ == nullptr ? 0 : running_->waiting;
}

std::unique_ptr<PassOutcome> SharedPass::runOnce() {
  auto outcome = std::make_unique<PassOutcome>();
  const auto started = clocks_.steady();
  {
    KeptSamples sink(outcome->samples);
    outcome->report = run_(sink);
  }
  outcome->ended = clocks_.steady();
  outcome->endedUnixSeconds = clocks_.wall();
  outcome->durationSeconds = std::chrono::duration<double>(outcome->ended - started).count();
  return outcome;
}

PassShare SharedPass::publish(const std::shared_ptr<Running>& running,
                              std::unique_ptr<PassOutcome> outcome) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++passes_;
  running_.reset();
  if (running->waiting == 0 && reuse_for_ <= std::chrono::steady_clock::duration::zero()) {
    // Nobody else will ever see this outcome.
    return PassShare{nullptr, std::move(outcome)};
  }
  std::shared_ptr<const PassOutcome> shared = std::move(outcome);
  running->outcome = shared;
  if (reuse_for_ > std::chrono::steady_clock::duration::zero()) last_ = shared;
  ended_.notify_all();
  return PassShare{std::move(shared), nullptr};
}

}  // namespace atera
