// The exporter assembled from its settings: the one place that builds the long-lived objects, in
// order, and wires them together. It owns, in construction order, the settings, the upstream
// request counts, the outbound client, Atera's request budget, the DELETE queue, the alert
// descriptors, the pass service (a SharedPass, whose passes use the client, the budget and the
// queue), the Atera collector (which renders a pass), the registry (process, run-time and Atera
// collectors), the exposition handler, the worker pool, the router (the metrics path and "/"),
// the web gate when a web configuration file is set, and the HTTP server; each refers only to
// objects built before it. A request goes server → gate → router → route, each holding a
// reference to the next; the route asks the pass service for a scrape's pass and hands it to the
// gathering; the server and the metrics route both hand work to the pool; nothing calls back
// into the root. The exporter stops the server and joins the pool when it is destroyed.
//
// Thread-safe: stop may be called from any thread; the rest from the thread that built it.
#pragma once

#include <memory>
#include <string>

#include "alerts/collector.h"
#include "alerts/families.h"
#include "alerts/shared_pass.h"
#include "base/settings.h"
#include "metrics/handler.h"
#include "metrics/registry.h"
#include "service/http_server.h"
#include "service/router.h"
#include "service/web_gate.h"
#include "service/worker_pool.h"
#include "upstream/http_client.h"
#include "upstream/request_counts.h"

namespace atera {

class Exporter {
 public:
  // Builds everything `settings` describes; nothing listens yet. The client reads the proxy
  // variables and trusted certificates, and the collector the zone database (ZONEINFO, TZ), from
  // the environment now, once. A web configuration file that doesn't load ends the process with
  // status 1 after one line naming the file and the problem.
  explicit Exporter(Settings settings);
  // Stops the server, then joins the worker pool, so a scrape in progress holds it up to its end;
  // only then is anything destroyed. A process that must end at once ends without destroying its
  // exporter.
  ~Exporter();
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // Logs "Server start and listen on port <PORT> ..." and binds the address of the settings
  // LISTEN_ADDRESS and PORT (listen_address.h); false on a failure, with the listening error's
  // text in *error.
  bool listen(std::string* error);
  // The bound port, once listen has succeeded.
  unsigned short port() const;
  // Serves until the listener fails, returning false with the failure's text in *error, or until
  // stop(), returning true.
  bool serve(std::string* error);
  // Makes serve return; answers in progress are abandoned.
  void stop();

 private:
  const Settings settings_;  // the collector and the routes refer to it
  RequestCounts request_counts_;
  HttpClient client_;                            // counts every upstream request in request_counts_
  std::unique_ptr<RequestBudget> atera_budget_;  // ATERA_REQUESTS_PER_MINUTE; null: no limit
  DeleteQueue deletes_;                          // sends through client_ within atera_budget_
  ListingWindow listing_window_;                 // the listing's window, from pass to pass
  const AlertDescs descs_;  // the passes build samples on them, the collector describes them
  // The pass service: its passes use the client, the budget and the queue; the metrics route
  // asks it for each scrape's pass.
  SharedPass passes_;
  // Renders a pass and shows the figures of the counts, the budget and the queue.
  std::shared_ptr<ateraCollector> collector_;
  metrics::Registry registry_;
  std::shared_ptr<metrics::ExpositionHandler> exposition_;
  // Runs the server's handlers that may block and the metrics route's tasks; joined by the
  // exporter's destructor, before anything a task may use is destroyed.
  WorkerPool workers_;
  Router router_;                  // the metrics path and "/", complete once built
  std::unique_ptr<WebGate> gate_;  // in front of the router; null without a web configuration
  HttpServer server_;
};

}  // namespace atera
