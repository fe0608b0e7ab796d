// The handler of the metrics path: a scrape shows the collection pass it runs, joins or reuses,
// and holds no worker while it waits for a pass another scrape runs.
//
// Thread-safe: the handler may run for any number of scrapes at once.
#pragma once

#include <memory>

#include "alerts/collector.h"
#include "metrics/handler.h"
#include "service/router.h"
#include "service/worker_pool.h"

namespace atera {

// The metrics route's handler. A scrape that finds a pass running leaves its answer to that
// pass and returns at once; when the pass ends, its gathering and encoding run as a task on a
// worker of `workers`. Any other scrape (a fresh outcome reused, or a new pass run on its own
// thread) gathers and encodes on its own thread. A scrape with a deadline (see scrapeDeadline)
// whose pass has not ended by then is answered at the deadline (a timer of `workers`), on a
// worker, with the newest complete pass, or 503 and "no collection pass has completed yet"
// before the first; the pass goes on, and its result serves the scrapes after it. Either way it
// is counted in `atera_exporter_scrapes_past_deadline_total`. `exposition` gathers the registry
// that holds `collector`, and the answer is the exposition's (500 and one log line when it
// throws). A large answer is followed by a trim of the heap. `workers` must outlive the handler.
AsyncHandler newMetricsRoute(const std::shared_ptr<ateraCollector>& collector,
                             const std::shared_ptr<metrics::ExpositionHandler>& exposition,
                             WorkerPool& workers);

}  // namespace atera
