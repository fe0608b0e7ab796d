#include "service/config.h"

#include <cstdlib>
#include <string>

#include "base/log.h"
#include "service/dotenv.h"

namespace atera {
namespace {

// An unset variable and one set to the empty text are treated alike.
std::string readEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string orDefault(std::string value, std::string_view fallback) {
  if (value.empty()) return std::string(fallback);
  return value;
}

}  // namespace

std::string listenAddressOf(const Settings& settings) {
  std::string host = settings.listenAddress;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + settings.port;
}

namespace {

// The base addresses are joined to paths that start with a slash (or to "/api/v3/"), so a
// closing slash from the operator would double it.
std::string baseAddress(const char* name, std::string_view fallback) {
  std::string v = readEnv(name);
  while (!v.empty() && v.back() == '/') v.pop_back();
  return orDefault(std::move(v), fallback);
}

std::string credential(const char* name, std::string_view placeholder) {
  std::string v = readEnv(name);
  if (v.empty() || v == placeholder) printHelpError();
  return v;
}

int64_t passCacheSeconds() {
  const std::string v = readEnv("PASS_CACHE_SECONDS");
  int64_t seconds = 0;
  if (!parsePassCacheSeconds(v, &seconds)) {
    fatal("PASS_CACHE_SECONDS doit être un nombre entier de secondes entre 0 et " +
              std::to_string(kMaxPassCacheSeconds) + " : \"" + v + "\"",
          1);
  }
  return seconds;
}

}  // namespace

bool parsePassCacheSeconds(std::string_view text, int64_t* seconds) {
  if (text.empty()) {
    *seconds = 0;
    return true;
  }
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > kMaxPassCacheSeconds) return false;
  }
  *seconds = value;
  return true;
}

void printHelpError() {
  fatal(
      "Les paramètres d'environnement ne sont pas définis. Vérifiez que votre fichier '.env' "
      "soit bien présent et correspond aux valeurs attendu du 'env.example'",
      1);
}

Settings loadSettings() {
  if (!loadDotenv(".env")) logLine("No .env file to load");
  Settings s;
  s.port = orDefault(readEnv("PORT"), kDefaultPort);
  std::string metricsPath = orDefault(readEnv("METRICS_PATH"), kDefaultMetricsPath);
  s.AteraAPIKEY = credential("ATERA_KEY", kPlaceholderApiKey);
  s.ElasticUser = credential("ELASTICSEARCH_USER", kPlaceholderUser);
  s.ElasticPassword = credential("ELASTICSEARCH_PASSWORD", kPlaceholderPassword);
  s.AteraAPIURL = baseAddress("ATERA_URL", kDefaultAteraURL) + std::string(kAteraAPIPath);
  s.ElasticURL = baseAddress("ELASTICSEARCH_URL", kDefaultElasticURL);
  s.TimeZone = orDefault(readEnv("TIME_ZONE"), kDefaultTimeZone);
  s.passCacheSeconds = passCacheSeconds();
  s.metricsPath = "/" + metricsPath;
  s.listenAddress = readEnv("LISTEN_ADDRESS");
  s.webConfigFile = readEnv("WEB_CONFIG_FILE");
  return s;
}

}  // namespace atera
