#include "service/app.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/allocator.h"
#include "base/log.h"
#include "service/config.h"
#include "service/exporter.h"
#include "service/resident_pages.h"
#include "upstream/http_client.h"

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
    "  LISTING_CONCURRENCY     listing pages requested at once, 1 to 256\n"
    "                          (default 64; 1: one after another)\n"
    "  ATERA_REQUESTS_PER_MINUTE  requests to Atera that may start in any 60 s; the rest wait\n"
    "                          (default 600; 0: no limit)\n"
    "  DELETE_DUPLICATES       true or false: delete the pruned duplicate alerts in Atera\n"
    "                          (default true); false for a key that can't write\n"
    "  UPSTREAM_FAILURE        exit or continue: what an upstream request without any answer\n"
    "                          does after its log line (default exit: status 1; continue:\n"
    "                          the scrape goes on without it)\n"
    "  WORKER_THREADS          workers of the scrapes and credential checks, 1 to 256\n"
    "                          (default: the cores the process may run on, 2 to 64)\n"
    "  HTTPS_PROXY, NO_PROXY   proxy for the outbound requests\n"
    "  SSL_CERT_FILE, SSL_CERT_DIR  trust store for the outbound requests\n"
    "  TZ                      zone of the log's time stamps\n";

// The C library allocator's settings for a process whose scrapes allocate on several threads;
// jemalloc, when the executable is linked with it, takes its own from main.cc.
void configureAllocator() {
  if (jemallocServes()) return;
  // Few arenas: the scrape's threads hand strings to each other, and one arena per thread lets
  // freed memory scatter so that the resident size grows from scrape to scrape.
  mallopt(M_ARENA_MAX, 2);
  // Fixed thresholds: freeing a small scrape's memory neither trims the heap nor unmaps a
  // chunk, so the next scrape finds its pages in place (no page faults, no TLB shootdowns).
  // Only blocks above 4 MiB get maps of their own; the metrics route's trim after a large
  // answer still hands a large scrape's memory back.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
}

// Once start-up is over and before the first request: libcurl's global set-up (which sets up
// OpenSSL and reads its configuration, touching megabytes of the TLS library) is done now rather
// than at the first pass, so that the pages only it reads go with the others; then the heap's free
// memory goes back to the system and the pages only start-up read leave the resident size
// (resident_pages.h), so an idle exporter holds what serving uses. A set-up that fails here fails
// again, with its message, at each pass's requests.
void settleAfterStartUp() {
  std::string ignored;
  initHttpClient(&ignored);
  releaseFreeMemory();
  releaseStartupPages();
}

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

  configureAllocator();
  Settings settings = loadSettings();
  if (webConfigFlag) settings.webConfigFile = *webConfigFlag;  // the flag wins

  // Lives until the process ends: it is never destroyed (see below).
  Exporter exporter(std::move(settings));
  std::string error;
  if (exporter.listen(&error)) {
    settleAfterStartUp();
    exporter.serve(&error);
  }
  logLine(error);
  // Ends at once, without destroying the exporter: its workers may still be in a scrape that
  // uses the collector and the registry, and a failed listener must not wait for them.
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace atera
