// The exporter's pass service: the one place a scrape asks for the collection pass it shows.
// One pass serves the scrapes that arrive while it runs, and, when asked, the last pass's result
// is reused for a while after it ended. The newest complete result is kept in any case, for the
// scrapes that can't wait for the pass in progress, and so is the count of those scrapes. A
// scrape that finds a fresh enough result takes it; one that finds a pass running leaves a
// callback and returns at once, and takes that pass's result when it ends; any other scrape runs
// a new pass on its own thread. The exporter builds one and hands it to the metrics route.
//
// Thread-safe: every member may be called from any number of threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "alerts/pass_report.h"
#include "metrics/collector.h"
#include "metrics/exposition.h"

namespace atera {

// What one pass produced, as every scrape that shows it sees it.
struct PassOutcome {
  // The pass's `atera_alert` and creation-time samples, checked once and encoded once per
  // format for every scrape that shows them; null for the empty outcome of a pass that threw.
  std::shared_ptr<const metrics::SharedFamilies> families;
  PassReport report;
  double duration_seconds = 0;                  // wall time of the pass
  double ended_unix_seconds = 0;                // when it ended, Unix time
  std::chrono::steady_clock::time_point ended;  // the same, for the reuse window
};

// A scrape's hold on an outcome, shared read-only with the other scrapes that show it and with
// the SharedPass, which keeps the newest.
struct PassShare {
  std::shared_ptr<const PassOutcome> shared;

  const PassOutcome& outcome() const { return *shared; }
};

// The clocks a SharedPass reads; tests give their own.
struct PassClocks {
  std::function<std::chrono::steady_clock::time_point()> steady = [] {
    return std::chrono::steady_clock::now();
  };
  // Unix time in seconds.
  std::function<double()> wall = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
};

class SharedPass {
 public:
  // Runs one pass, sending its samples to the sink (from any thread) and returning its report.
  using RunPass = std::function<PassReport(metrics::MetricSink&)>;

  // `reuseFor` zero: every call runs or joins a pass. Positive: a call that comes less than
  // `reuseFor` after the last pass ended gets that pass's outcome and runs nothing.
  SharedPass(RunPass run, std::chrono::steady_clock::duration reuseFor, PassClocks clocks = {});

  // Receives the share of a joined pass when it ends, on the thread that ran the pass. It must
  // not throw, and should hand any lengthy work to another thread: the waiters of one pass are
  // called one after another.
  using Joined = std::function<void(PassShare)>;

  // The outcome this call should show, as described at the top, without waiting: the share at
  // once when a fresh outcome is kept, or when no pass runs (this call then runs one on the
  // calling thread, and hands each caller that joined it meanwhile its share before returning).
  // When a pass is running, `joined` is kept and called with that pass's share when it ends, and
  // this returns nothing at once. `joined` is called at most once, and only when this returns
  // nothing. Never fails otherwise; when the pass throws (it is not expected to), the callers
  // that joined it get an empty outcome and the exception goes on in the caller that ran it.
  std::optional<PassShare> obtainOrJoin(Joined joined);
  // The part of obtainOrJoin that never runs a pass: when a pass is running and no fresh
  // outcome is kept, takes `joined` (moved from) as obtainOrJoin would keep it (called once,
  // with that pass's share, when it ends) and returns true. Otherwise leaves `joined` as it was
  // and returns false: the caller then calls obtainOrJoin, where it may block. Never blocks
  // beyond a short lock.
  bool joinRunning(Joined& joined);

  // The outcome of the newest pass that ended normally, whatever the reuse window; null before
  // the first. A scrape that can't wait for the pass in progress shows it.
  std::shared_ptr<const PassOutcome> newest() const;

  // Counts one scrape answered at its deadline, from the newest outcome or without one.
  void countPastDeadline() { past_deadline_.fetch_add(1, std::memory_order_relaxed); }
  // Scrapes counted by countPastDeadline since this object was made.
  uint64_t pastDeadline() const { return past_deadline_.load(std::memory_order_relaxed); }

  // Passes that have ended since this object was made.
  uint64_t passesRun() const;
  // Callers waiting now for the pass in progress (0 when none runs).
  size_t waitingForPass() const;

 private:
  // The callers waiting for the pass in progress.
  struct Running {
    std::vector<Joined> waiters;
  };

  std::unique_ptr<PassOutcome> runOnce();
  // Ends the pass in progress: hands `outcome` to its waiters (outside the lock) and, when the
  // pass ended normally (`complete`), keeps it as the newest. Returns the caller's share.
  PassShare publish(std::unique_ptr<PassOutcome> outcome, bool complete);

  const RunPass run_;
  const std::chrono::steady_clock::duration reuse_for_;
  const PassClocks clocks_;

  mutable std::mutex mutex_;  // guards the members below; never held while a waiter is called
  std::unique_ptr<Running> running_;         // the pass in progress, if any
  std::shared_ptr<const PassOutcome> last_;  // the newest outcome of a pass that ended normally
  uint64_t passes_ = 0;
  std::atomic<uint64_t> past_deadline_{0};  // not guarded: a counter read on its own
};

}  // namespace atera
