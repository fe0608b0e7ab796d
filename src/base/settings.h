// The exporter's settings: read once at start-up by the configuration step, then shared
// read-only (pass them as `const Settings&`; no locks needed).
#pragma once

#include <cstdint>
#include <string>

namespace atera {

struct Settings {
  std::string port = "3000";             // listening port: a number or a service name
  std::string metricsPath = "/metrics";  // always begins with "/"
  std::string AteraAPIKEY;               // sent in the X-API-KEY header
  std::string AteraAPIURL = "https://app.atera.com/api/v3/";  // ends with "/"
  std::string ElasticURL = "https://localhost:9200";          // never ends with "/"
  std::string ElasticUser;
  std::string ElasticPassword;
  std::string TimeZone = "Europe/Paris";
  int64_t passCacheSeconds = 0;  // how long a pass's result is reused after it ended; 0: never
  std::string listenAddress;     // IPv4 or IPv6 address to bind; empty: every local address
  std::string webConfigFile;     // web configuration file (TLS, basic auth); empty: plain HTTP
};

}  // namespace atera
