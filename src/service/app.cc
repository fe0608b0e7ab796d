#include "service/app.h"

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "alerts/collector.h"
#include "base/log.h"
#include "base/zone.h"
#include "metrics/collector.h"
#include "metrics/handler.h"
#include "metrics/registry.h"
#include "service/config.h"
#include "service/http_server.h"
#include "service/metrics_route.h"
#include "service/router.h"
#include "service/web_gate.h"
#include "upstream/request_counts.h"

namespace atera {
namespace {

constexpr const char* kUsage =
    "usage: atera-alerts-exporter [--help | --version | --web.config.file=PATH]\n";
constexpr std::string_view kWebConfigFlag = "--web.config.file=";

constexpr const char* kHelp =
    "atera-alerts-exporter publishes the open Atera alerts as the Prometheus family atera_alert.\n"
    "\n"
    "usage: atera-alerts-exporter [--help | --version | --web.config.file=PATH]\n"
    "\n"
    "  --web.config.file=PATH  web configuration file (TLS, basic authentication); wins over\n"
    "                          WEB_CONFIG_FILE\n"
    "\n"
    "Settings come from the environment, and from a .env file in the working directory for\n"
    "the keys the environment doesn't hold (see env.example):\n"
    "  ATERA_KEY               Atera API key (required)\n"
    "  ELASTICSEARCH_USER      Elasticsearch user (required)\n"
    "  ELASTICSEARCH_PASSWORD  Elasticsearch password (required)\n"
    "  PORT                    listening port, number or service name (default 3000)\n"
    "  LISTEN_ADDRESS          IPv4 or IPv6 address to listen on (default every local address)\n"
    "  WEB_CONFIG_FILE         web configuration file: TLS, basic authentication, headers\n"
    "                          (default none: plain HTTP, no authentication)\n"
    "  METRICS_PATH            metrics path without its leading slash (default metrics)\n"
    "  ATERA_URL               Atera API base address (default https://app.atera.com)\n"
    "  ELASTICSEARCH_URL       Elasticsearch base address (default https://localhost:9200)\n"
    "  TIME_ZONE               zone of the alerts' creation times (default Europe/Paris)\n"
    "  PASS_CACHE_SECONDS      reuse a pass's result for this many seconds after it ended\n"
    "                          (default 0: every scrape runs or joins a pass)\n"
    "  UPSTREAM_TIMEOUT_SECONDS  the longest an upstream request may take to its whole\n"
    "                          answer; past it the request has failed (default 60)\n"
    "  LISTING_CONCURRENCY     listing pages requested at once after the first, 1 to 64\n"
    "                          (default 8; 1: one after another)\n"
    "  ATERA_REQUESTS_PER_MINUTE  requests to Atera that may start in any 60 s; the rest wait\n"
    "                          (default 600; 0: no limit)\n"
    "  DELETE_DUPLICATES       true or false: delete the pruned duplicate alerts in Atera\n"
    "                          (default true); false for a key that can't write\n"
    "  UPSTREAM_FAILURE        exit or continue: what an upstream request without any answer\n"
    "                          does after its log line (default exit: status 1; continue:\n"
    "                          the scrape goes on without it)\n"
    "  HTTPS_PROXY, NO_PROXY   proxy for the outbound requests\n"
    "  SSL_CERT_FILE, SSL_CERT_DIR  trust store for the outbound requests\n"
    "  TZ                      zone of the log's time stamps\n";

}  // namespace

int runExporter(int argc, char** argv) {
  std::optional<std::string> webConfigFlag;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (argc == 2 && arg == "--help") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (argc == 2 && arg == "--version") {
      std::printf("atera-alerts-exporter %s (revision %s)\n", ATERA_VERSION, ATERA_REVISION);
      return 0;
    }
    if (arg.starts_with(kWebConfigFlag) && !webConfigFlag) {
      webConfigFlag = std::string(arg.substr(kWebConfigFlag.size()));
      continue;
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

  // The collector keeps a reference to the settings and to the request counts for the life of
  // the process.
  static const Settings settings = [&] {
    Settings s = loadSettings();
    if (webConfigFlag) s.webConfigFile = *webConfigFlag;  // the flag wins
    return s;
  }();
  static RequestCounts requestCounts;

  // A web configuration that doesn't load stops the start, before anything listens.
  std::shared_ptr<WebGate> gate;
  if (!settings.webConfigFile.empty()) {
    std::string error;
    gate = WebGate::open(settings.webConfigFile, &error);
    if (!gate) fatal(error, 1);
  }

  logPrintln("Server start and listen on port", settings.port, "...");

  auto desc = metrics::newDesc(kAteraAlertName, kAteraAlertHelp, ateraAlertLabels());
  // The one outbound client: proxy variables and trusted certificates are read here, once; it
  // counts every upstream request in requestCounts, which the collector publishes.
  static HttpClient client([] {
    HttpClientOptions options = HttpClientOptions::fromEnvironment();
    options.counts = &requestCounts;
    options.timeout = std::chrono::seconds(settings.upstreamTimeoutSeconds);
    return options;
  }());
  // The zone database as the environment names it now (ZONEINFO, TZ), read here, once.
  std::shared_ptr<ateraCollector> collector =
      newAteraCollector(desc, settings, ZoneLoader::fromEnvironment(), client, requestCounts);
  registry.mustRegister(collector);
  auto exposition = metrics::newExpositionHandler(registry);

  // Never destroyed: serving ends only with the process, and a failed listener must not wait
  // for the answers still in progress. The routes are added once the server exists, since the
  // metrics route hands its work to the server's workers.
  auto* router = new Router();
  HttpServerOptions options;
  options.may_block = [router, gate](const HttpRequest& r) {
    return router->mayBlock(r) || (gate && gate->mayBlock(r));
  };
  AsyncHandler handler = [router](const HttpRequest& r, const Respond& respond) {
    router->serve(r, respond);
  };
  if (gate) {
    options.tls = [gate] { return gate->tlsContext(); };
    handler = [gate, router](const HttpRequest& r, const Respond& respond) {
      gate->serve(r, respond, [router](const HttpRequest& req, const Respond& routed) {
        router->serve(req, routed);
      });
    };
  }
  auto* server = new HttpServer(std::move(handler), std::move(options));
  router->handleAsync(settings.metricsPath, newMetricsRoute(collector, exposition, *server),
                      /*mayBlock=*/true);
  router->handle("/", [](const HttpRequest& r) { return indexHandler(settings.metricsPath, r); });

  std::string error = server->listen(listenAddressOf(settings));
  if (error.empty()) error = server->serve();
  logLine(error);
  // Ends at once: requests in progress are abandoned, and no static destructor runs while
  // request threads may still use the registry.
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace atera
