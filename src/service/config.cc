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

// A whole-number setting: its name, what it counts (for the refusal line), its value when unset,
// and the range it accepts. The parser and the refusal line both read the range from here.
struct NumberRule {
  const char* name;
  const char* unit;  // "nombre entier de secondes"
  int64_t fallback, min, max;
};
constexpr const char* kSeconds = "nombre entier de secondes";
constexpr const char* kWhole = "nombre entier";
constexpr NumberRule kPassCacheRule{"PASS_CACHE_SECONDS", kSeconds, 0, 0, kMaxPassCacheSeconds};
constexpr NumberRule kUpstreamTimeoutRule{"UPSTREAM_TIMEOUT_SECONDS", kSeconds,
                                          kDefaultUpstreamTimeoutSeconds, 1,
                                          kMaxUpstreamTimeoutSeconds};
constexpr NumberRule kListingConcurrencyRule{"LISTING_CONCURRENCY", kWhole,
                                             kDefaultListingConcurrency, 1, kMaxListingConcurrency};
constexpr NumberRule kAteraRequestsPerMinuteRule{"ATERA_REQUESTS_PER_MINUTE", kWhole,
                                                 kDefaultAteraRequestsPerMinute, 0,
                                                 kMaxAteraRequestsPerMinute};
constexpr NumberRule kWorkerThreadsRule{"WORKER_THREADS", kWhole, 0, 1, kMaxWorkerThreads};

// Decimal digits only, for a value in the rule's range; the fallback when empty.
bool parseNumber(std::string_view text, const NumberRule& rule, int64_t* out) {
  if (text.empty()) {
    *out = rule.fallback;
    return true;
  }
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > rule.max) return false;
  }
  if (value < rule.min) return false;
  *out = value;
  return true;
}

// Reads the setting; a value the rule refuses ends the start with one line.
int64_t numberSetting(const NumberRule& rule) {
  const std::string v = readEnv(rule.name);
  int64_t number = 0;
  if (!parseNumber(v, rule, &number)) {
    fatal(std::string(rule.name) + " doit être un " + rule.unit + " entre " +
              std::to_string(rule.min) + " et " + std::to_string(rule.max) + " : \"" + v + "\"",
          1);
  }
  return number;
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

// Reads UPSTREAM_FAILURE; a value its parser refuses ends the start with one line.
UpstreamFailureMode upstreamFailureSetting() {
  const std::string v = readEnv("UPSTREAM_FAILURE");
  UpstreamFailureMode mode = UpstreamFailureMode::kExit;
  if (!parseUpstreamFailure(v, &mode)) {
    fatal("UPSTREAM_FAILURE doit valoir exit ou continue : \"" + v + "\"", 1);
  }
  return mode;
}

}  // namespace

bool parseUpstreamFailure(std::string_view text, UpstreamFailureMode* mode) {
  if (text.empty() || text == "exit") {
    *mode = UpstreamFailureMode::kExit;
    return true;
  }
  if (text == "continue") {
    *mode = UpstreamFailureMode::kContinue;
    return true;
  }
  return false;
}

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
  return parseNumber(text, kPassCacheRule, seconds);
}

bool parseUpstreamTimeoutSeconds(std::string_view text, int64_t* seconds) {
  return parseNumber(text, kUpstreamTimeoutRule, seconds);
}

bool parseListingConcurrency(std::string_view text, int64_t* pages) {
  return parseNumber(text, kListingConcurrencyRule, pages);
}

bool parseAteraRequestsPerMinute(std::string_view text, int64_t* requests) {
  return parseNumber(text, kAteraRequestsPerMinuteRule, requests);
}

bool parseWorkerThreads(std::string_view text, int64_t* threads) {
  return parseNumber(text, kWorkerThreadsRule, threads);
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
  s.passCacheSeconds = numberSetting(kPassCacheRule);
  s.upstreamTimeoutSeconds = numberSetting(kUpstreamTimeoutRule);
  s.listingConcurrency = numberSetting(kListingConcurrencyRule);
  s.listingConcurrencySet = !readEnv("LISTING_CONCURRENCY").empty();
  s.ateraRequestsPerMinute = numberSetting(kAteraRequestsPerMinuteRule);
  s.deleteDuplicates = deleteDuplicatesSetting();
  s.upstreamFailure = upstreamFailureSetting();
  s.metricsPath = "/" + metricsPath;
  s.listenAddress = readEnv("LISTEN_ADDRESS");
  s.webConfigFile = readEnv("WEB_CONFIG_FILE");
  s.workerThreads = numberSetting(kWorkerThreadsRule);
  return s;
}

}  // namespace atera
