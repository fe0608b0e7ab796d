#include "service/exporter.h"

#include <chrono>
#include <functional>
#include <utility>

#include "alerts/collection_pass.h"
#include "base/log.h"
#include "base/zone.h"
#include "metrics/process_collector.h"
#include "metrics/runtime_collector.h"
#include "service/listen_address.h"
#include "service/metrics_route.h"

namespace atera {
namespace {

// The one outbound client's options: proxy variables and trusted certificates from the
// environment; every upstream request counted in `counts`, which the collector publishes.
HttpClientOptions clientOptions(const Settings& settings, RequestCounts& counts) {
  HttpClientOptions options = HttpClientOptions::fromEnvironment();
  options.counts = &counts;
  // Over HTTP/1.1 each page in flight is a connection of its own: the host bound follows the
  // listing's window.
  options.requests_per_host = static_cast<size_t>(settings.listingConcurrency);
  options.timeout = std::chrono::seconds(settings.upstreamTimeoutSeconds);
  return options;
}

// Atera's request budget, or null when ATERA_REQUESTS_PER_MINUTE is 0.
std::unique_ptr<RequestBudget> ateraBudget(const Settings& settings) {
  if (settings.ateraRequestsPerMinute <= 0) return nullptr;
  return std::make_unique<RequestBudget>(static_cast<size_t>(settings.ateraRequestsPerMinute));
}

// Registers the process and run-time collectors, then `atera`, in `registry`, and returns the
// handler that exposes it.
std::shared_ptr<metrics::ExpositionHandler> exposeAll(
    metrics::Registry& registry, const std::shared_ptr<ateraCollector>& atera) {
  registry.mustRegister(metrics::newProcessCollector());
  registry.mustRegister(metrics::newRuntimeCollector());
  // Registered for its descriptors and the process's figures; a scrape's pass comes with it.
  registry.mustRegister(atera);
  return metrics::newExpositionHandler(registry);
}

// The gate of the web configuration file `file` in front of `next`; null without a file. A file
// that doesn't load stops the start here, before anything listens.
std::unique_ptr<WebGate> openGate(const std::string& file, RequestHandler& next) {
  if (file.empty()) return nullptr;
  std::string error;
  std::unique_ptr<WebGate> gate = WebGate::open(file, next, &error);
  if (!gate) fatal(error, 1);
  return gate;
}

// The router of the metrics path (which hands what may block to `workers` itself) and "/".
Router routesOf(const Settings& settings, const std::shared_ptr<const ateraCollector>& collector,
                SharedPass& passes, const std::shared_ptr<metrics::ExpositionHandler>& exposition,
                WorkerPool& workers) {
  Router router;
  router.handleAsync(settings.metricsPath, newMetricsRoute(collector, passes, exposition, workers),
                     /*mayBlock=*/false);
  router.handle("/", std::bind_front(indexHandler, std::cref(settings.metricsPath)));
  return router;
}

HttpServerOptions serverOptions(WebGate* gate) {
  HttpServerOptions options;
  // Each new connection takes the TLS context of the configuration in force.
  if (gate != nullptr) options.tls = std::bind_front(&WebGate::tlsContext, gate);
  return options;
}

}  // namespace

Exporter::Exporter(Settings settings)
    : settings_(std::move(settings)),
      client_(clientOptions(settings_, request_counts_)),
      atera_budget_(ateraBudget(settings_)),
      deletes_(client_, settings_.AteraAPIURL, settings_.AteraAPIKEY, atera_budget_.get(),
               settings_.upstreamFailure),
      listing_window_(static_cast<size_t>(settings_.listingConcurrency),
                      settings_.listingConcurrencySet),
      descs_(newAlertDescs()),
      passes_(collectionPasses(client_, settings_, ZoneLoader::fromEnvironment(), descs_,
                               PassUpstreams{atera_budget_.get(), deletes_, &listing_window_}),
              std::chrono::seconds(settings_.passCacheSeconds)),
      collector_(std::make_shared<ateraCollector>(descs_, request_counts_, atera_budget_.get(),
                                                  &deletes_, &listing_window_)),
      exposition_(exposeAll(registry_, collector_)),
      // The workers of the scrapes and credential checks; beyond them, such requests queue.
      workers_(workerCountFor(settings_.workerThreads, availableCores())),
      router_(routesOf(settings_, collector_, passes_, exposition_, workers_)),
      gate_(openGate(settings_.webConfigFile, router_)),
      server_(gate_ != nullptr ? static_cast<RequestHandler&>(*gate_) : router_, workers_,
              serverOptions(gate_.get())) {}

Exporter::~Exporter() {
  // The server first, so no new request reaches a worker; then every task queued or running on
  // the pool ends (a scrape in progress to its end; timers still waiting are dropped), since any
  // of them may still answer into the server or use what was built before it.
  server_.stop();
  workers_.join();
}

bool Exporter::listen(std::string* error) {
  logPrintln("Server start and listen on port", settings_.port, "...");
  const ListenAddress address = listenAddressOf(settings_.listenAddress, settings_.port);
  return server_.listen(address.host, address.port, error);
}

unsigned short Exporter::port() const { return server_.port(); }

bool Exporter::serve(std::string* error) { return server_.serve(error); }

void Exporter::stop() { server_.stop(); }

}  // namespace atera
