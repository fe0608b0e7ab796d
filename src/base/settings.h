// The exporter's settings: read once at start-up by the configuration step, then shared
// read-only (pass them as `const Settings&`; no locks needed).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace atera {

// The built-in values of the settings, used when their variable is empty; the only copy.
inline constexpr std::string_view kDefaultPort = "3000";
inline constexpr std::string_view kDefaultMetricsPath = "metrics";  // without its leading "/"
inline constexpr std::string_view kDefaultAteraURL = "https://app.atera.com";
inline constexpr std::string_view kAteraAPIPath = "/api/v3/";  // appended to the Atera address
inline constexpr std::string_view kDefaultElasticURL = "https://localhost:9200";
inline constexpr std::string_view kDefaultTimeZone = "Europe/Paris";
inline constexpr int64_t kDefaultUpstreamTimeoutSeconds = 60;
inline constexpr int64_t kDefaultListingConcurrency = 64;
inline constexpr int64_t kDefaultAteraRequestsPerMinute = 600;  // headroom under Atera's 700

// What the process does when an upstream request gets no answer at all (refused, reset, timed
// out, ...): the failure's line is written either way.
enum class UpstreamFailureMode {
  kExit,      // the process ends with status 1
  kContinue,  // the pass goes on without that answer; the scrape is answered with what it has
};

struct Settings {
  std::string port{kDefaultPort};  // listening port: a number or a service name
  std::string metricsPath = "/" + std::string(kDefaultMetricsPath);  // always begins with "/"
  std::string AteraAPIKEY;                                           // sent in the X-API-KEY header
  std::string AteraAPIURL = std::string(kDefaultAteraURL) + std::string(kAteraAPIPath);
  std::string ElasticURL{kDefaultElasticURL};  // never ends with "/"
  std::string ElasticUser;
  std::string ElasticPassword;
  std::string TimeZone{kDefaultTimeZone};
  int64_t passCacheSeconds = 0;  // how long a pass's result is reused after it ended; 0: never
  // The longest an upstream request may take to its whole answer, redirects included.
  int64_t upstreamTimeoutSeconds = kDefaultUpstreamTimeoutSeconds;
  // The listing's window over HTTP/1.1: pages in flight at once; 1: one after another. Over
  // HTTP/2 the window is the peer's stream limit unless the operator set it.
  int64_t listingConcurrency = kDefaultListingConcurrency;
  bool listingConcurrencySet = false;  // LISTING_CONCURRENCY was given
  // Requests to Atera that may start in any 60-second window; 0: no limit.
  int64_t ateraRequestsPerMinute = kDefaultAteraRequestsPerMinute;
  // Whether the duplicates a pass prunes are also deleted in Atera; false for a key that can't
  // write, or an operator who wants no DELETE from the exporter.
  bool deleteDuplicates = true;
  UpstreamFailureMode upstreamFailure = UpstreamFailureMode::kExit;
  std::string listenAddress;  // IPv4 or IPv6 address to bind; empty: every local address
  std::string webConfigFile;  // web configuration file (TLS, basic auth); empty: plain HTTP
  // Workers of the scrapes and credential checks; 0: as many as the cores the process may run
  // on, within bounds (see workerCountFor in service/worker_pool.h).
  int64_t workerThreads = 0;
};

}  // namespace atera
