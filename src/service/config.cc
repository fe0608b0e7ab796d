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

// A setting in whole seconds: its name, its value when unset, and the range it accepts. The
// parser and the refusal line both read the range from here.
struct SecondsRule {
  const char* name;
  int64_t fallback, min, max;
};
constexpr SecondsRule kPassCacheRule{"PASS_CACHE_SECONDS", 0, 0, kMaxPassCacheSeconds};
constexpr SecondsRule kUpstreamTimeoutRule{
    "UPSTREAM_TIMEOUT_SECONDS", kDefaultUpstreamTimeoutSeconds, 1, kMaxUpstreamTimeoutSeconds};

// Decimal digits only, for a value in the rule's range; the fallback when empty.
bool parseSeconds(std::string_view text, const SecondsRule& rule, int64_t* seconds) {
  if (text.empty()) {
    *seconds = rule.fallback;
    return true;
  }
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > rule.max) return false;
  }
  if (value < rule.min) return false;
  *seconds = value;
  return true;
}

// Reads the setting; a value the rule refuses ends the start with one line.
int64_t secondsSetting(const SecondsRule& rule) {
  const std::string v = readEnv(rule.name);
  int64_t seconds = 0;
  if (!parseSeconds(v, rule, &seconds)) {
    fatal(std::string(rule.name) + " doit être un nombre entier de secondes entre " +
              std::to_string(rule.min) + " et " + std::to_string(rule.max) + " : \"" + v + "\"",
          1);
  }
  return seconds;
}

// Reads DELETE_DUPLICATES; a value its parser refuses ends the start with one line.
bool deleteDuplicatesSetting() {
  const std::string v = readEnv("DELETE_DUPLICATES");
  bool enabled = true;
  if (!parseDeleteDuplicates(v, &enabled)) {
    fatal("DELETE_DUPLICATES doit valoir true ou false : \"" + v + "\"", 1);
  }
  return enabled;
}

}  // namespace

bool parseDeleteDuplicates(std::string_view text, bool* enabled) {
  if (text.empty() || text == "true") {
    *enabled = true;
    return true;
  }
  if (text == "false") {
    *enabled = false;
    return true;
  }
  return false;
}

bool parsePassCacheSeconds(std::string_view text, int64_t* seconds) {
  return parseSeconds(text, kPassCacheRule, seconds);
}

bool parseUpstreamTimeoutSeconds(std::string_view text, int64_t* seconds) {
  return parseSeconds(text, kUpstreamTimeoutRule, seconds);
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
  s.passCacheSeconds = secondsSetting(kPassCacheRule);
  s.upstreamTimeoutSeconds = secondsSetting(kUpstreamTimeoutRule);
  s.deleteDuplicates = deleteDuplicatesSetting();
  s.metricsPath = "/" + metricsPath;
  s.listenAddress = readEnv("LISTEN_ADDRESS");
  s.webConfigFile = readEnv("WEB_CONFIG_FILE");
  return s;
}

}  // namespace atera
