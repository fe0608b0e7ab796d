#include "service/app.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "alerts/collector.h"
#include "base/log.h"
#include "metrics/collector.h"
#include "metrics/handler.h"
#include "metrics/registry.h"
#include "service/config.h"
#include "service/http_server.h"
#include "service/router.h"

namespace atera {
namespace {

// Answers larger than this (a few hundred alerts, compressed or not) are followed by a trim.
constexpr size_t kTrimAfterBytes = 32 * 1024;

constexpr const char* kUsage = "usage: atera-alerts-exporter [--help | --version]\n";

constexpr const char* kHelp =
    "atera-alerts-exporter publishes the open Atera alerts as the Prometheus family atera_alert.\n"
    "\n"
    "usage: atera-alerts-exporter [--help | --version]\n"
    "\n"
    "Settings come from the environment, and from a .env file in the working directory for\n"
    "the keys the environment doesn't hold (see env.example):\n"
    "  ATERA_KEY               Atera API key (required)\n"
    "  ELASTICSEARCH_USER      Elasticsearch user (required)\n"
    "  ELASTICSEARCH_PASSWORD  Elasticsearch password (required)\n"
    "  PORT                    listening port, number or service name (default 3000)\n"
    "  METRICS_PATH            metrics path without its leading slash (default metrics)\n"
    "  ATERA_URL               Atera API base address (default https://app.atera.com)\n"
    "  ELASTICSEARCH_URL       Elasticsearch base address (default https://localhost:9200)\n"
    "  TIME_ZONE               zone of the alerts' creation times (default Europe/Paris)\n"
    "  HTTPS_PROXY, NO_PROXY   proxy for the outbound requests\n"
    "  SSL_CERT_FILE, SSL_CERT_DIR  trust store for the outbound requests\n"
    "  TZ                      zone of the log's time stamps\n";

}  // namespace

int runExporter(int argc, char** argv) {
  if (argc > 1) {
    std::string_view arg = argv[1];
    if (argc == 2 && arg == "--help") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (argc == 2 && arg == "--version") {
      std::printf("atera-alerts-exporter %s (revision %s)\n", ATERA_VERSION, ATERA_REVISION);
      return 0;
    }
    std::fputs(kUsage, stderr);
    return 2;
  }

  // Few allocator arenas: the scrape's threads hand strings to each other, and one arena per
  // thread lets freed memory scatter so that the resident size grows from scrape to scrape.
  mallopt(M_ARENA_MAX, 2);
  // Fixed thresholds: freeing a small scrape's memory neither trims the heap nor unmaps a
  // chunk, so the next scrape finds its pages in place (no page faults, no TLB shootdowns).
  // Only blocks above 4 MiB get maps of their own; the trim after a large answer below still
  // hands a large scrape's memory back.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);

  // The process and run-time collectors exist before the configuration is read.
  metrics::Registry& registry = metrics::defaultRegistry();

  // The collector keeps a reference to the settings for the life of the process.
  static const Settings settings = loadSettings();

  logPrintln("Server start and listen on port", settings.port, "...");

  auto desc = metrics::newDesc(kAteraAlertName, kAteraAlertHelp, ateraAlertLabels());
  registry.mustRegister(newAteraCollector(desc, settings));
  auto exposition = metrics::newExpositionHandler(registry);

  // Never destroyed: serving ends only with the process, and a failed listener must not wait
  // for the answers still in progress.
  auto* router = new Router();
  router->handle(settings.metricsPath, [exposition](const metrics::HttpRequest& r) {
    metrics::HttpResponse response = exposition->serve(r);
    // A scrape of many alerts allocates tens of megabytes from several threads; hand what is
    // free back to the system so the resident size between scrapes stays near the idle one.
    // Small scrapes leave little behind and skip the cost.
    if (response.body.size() > kTrimAfterBytes) malloc_trim(0);
    return response;
  });
  router->handle("/", [](const metrics::HttpRequest& r) {
    return indexHandler(settings.metricsPath, r);
  });
  auto* server = new HttpServer([router](const metrics::HttpRequest& r) {
    return router->serve(r);
  });

  std::string error = server->listen(":" + settings.port);
  if (error.empty()) error = server->serve();
  logLine(error);
  // Ends at once: requests in progress are abandoned, and no static destructor runs while
  // request threads may still use the registry.
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace atera
