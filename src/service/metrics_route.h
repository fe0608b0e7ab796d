// The handler of the metrics path: a scrape asks the pass service for the collection pass it
// shows (runs, joins or reuses), holds no worker while it waits for a pass another scrape runs,
// and gathers the registry with that pass as the gathering's PassSamples.
//
// Thread-safe: the handler may run for any number of scrapes at once.
#pragma once

#include <memory>

#include "alerts/collector.h"
#include "alerts/shared_pass.h"
#include "metrics/handler.h"
#include "service/router.h"
#include "service/worker_pool.h"

namespace atera {

// The metrics route's handler, to be added as one that does not block (Router::handleAsync with
// mayBlock false): it hands what may block to `workers` itself. A scrape asks `passes` for its
// pass: one that finds a pass running leaves its answer to that pass and returns at once, on
// the thread that called the handler; when the pass ends, its gathering and encoding run on the
// pass's thread after the other waiters' when the pass sent few samples, else as a task on a
// worker of `workers`. Any other scrape goes to a worker, where it reuses a fresh outcome or
// runs a new pass (or joins one started meanwhile), gathering and encoding there. A scrape
// with a deadline (see scrapeDeadline) whose pass has not ended by then is answered at the
// deadline (a cancellable timer of `workers`), on a worker, with the newest complete pass, or
// 503 and "no collection pass has completed yet" before the first; the pass goes on, and its
// result serves the scrapes after it. Either way it is counted in `passes` (and so in
// `atera_exporter_scrapes_past_deadline_total`). One ScrapeAnswer decides which path answers;
// the first cancels the timer. A scrape whose client has gone (HttpRequest::abandoned) is
// neither gathered nor counted, and runs no pass when it went before a worker took it.
// `exposition`
// gathers the registry that holds `collector`, given the pass as a PassSamples, and the answer
// is the exposition's (500 and one log line when it throws). A large answer is followed by a
// trim of the heap. `passes` and `workers` must outlive the handler.
AsyncHandler newMetricsRoute(const std::shared_ptr<const ateraCollector>& collector,
                             SharedPass& passes,
                             const std::shared_ptr<metrics::ExpositionHandler>& exposition,
                             WorkerPool& workers);

}  // namespace atera
