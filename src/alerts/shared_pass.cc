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

std::optional<PassShare> SharedPass::obtainOrJoin(Joined joined) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (last_ != nullptr && clocks_.steady() - last_->ended < reuse_for_) {
      return PassShare{last_};
    }
    if (running_ != nullptr) {
      running_->waiters.push_back(std::move(joined));
      return std::nullopt;
    }
    running_ = std::make_unique<Running>();
  }
  std::unique_ptr<PassOutcome> outcome;
  try {
    outcome = runOnce();
  } catch (...) {
    // Nobody may wait for ever on a pass that will not end normally.
    publish(std::make_unique<PassOutcome>(), /*complete=*/false);
    throw;
  }
  return publish(std::move(outcome), /*complete=*/true);
}

bool SharedPass::joinRunning(Joined& joined) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (last_ != nullptr && clocks_.steady() - last_->ended < reuse_for_) return false;
  if (running_ == nullptr) return false;
  running_->waiters.push_back(std::move(joined));
  return true;
}

std::shared_ptr<const PassOutcome> SharedPass::newest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_;
}

uint64_t SharedPass::passesRun() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return passes_;
}

size_t SharedPass::waitingForPass() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_ == nullptr ? 0 : running_->waiters.size();
}

std::unique_ptr<PassOutcome> SharedPass::runOnce() {
  auto outcome = std::make_unique<PassOutcome>();
  const auto started = clocks_.steady();
  std::vector<metrics::Metric> samples;
  {
    KeptSamples sink(samples);
    outcome->report = run_(sink);
  }
  // Checked and sorted here, once, rather than by every scrape that shows the pass.
  outcome->families = metrics::shareSamples(std::move(samples));
  outcome->ended = clocks_.steady();
  outcome->ended_unix_seconds = clocks_.wall();
  outcome->duration_seconds = std::chrono::duration<double>(outcome->ended - started).count();
  return outcome;
}

PassShare SharedPass::publish(std::unique_ptr<PassOutcome> outcome, bool complete) {
  std::unique_ptr<Running> ended;
  std::shared_ptr<const PassOutcome> shared;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++passes_;
    ended = std::move(running_);
    shared = std::move(outcome);
    if (complete) last_ = shared;
  }
  // Outside the lock: a waiter may start work that obtains again, and new callers need not wait
  // for the waiters to be handed their share.
  for (Joined& waiter : ended->waiters) waiter(PassShare{shared});
  return PassShare{std::move(shared)};
}

}  // namespace atera
