// The configuration step: loads `.env`, reads the settings from the environment, refuses to go
// on without real credentials, and derives the final forms of the addresses and paths.
//
// Not thread-safe: runs once at start-up, before any other thread exists.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/settings.h"

namespace atera {

// The credentials of env.example; a credential equal to one of them counts as not configured.
inline constexpr std::string_view kPlaceholderApiKey = "AteraApiKey";
inline constexpr std::string_view kPlaceholderUser = "elastic-user";
inline constexpr std::string_view kPlaceholderPassword = "elastic-password";

// Loads `.env` from the working directory (logging "No .env file to load" when that fails for
// any reason), then reads PORT, METRICS_PATH, ATERA_KEY, ELASTICSEARCH_USER,
// ELASTICSEARCH_PASSWORD, ATERA_URL, ELASTICSEARCH_URL, TIME_ZONE, PASS_CACHE_SECONDS,
// UPSTREAM_TIMEOUT_SECONDS, LISTING_CONCURRENCY, ATERA_REQUESTS_PER_MINUTE, DELETE_DUPLICATES,
// LISTEN_ADDRESS, WEB_CONFIG_FILE and WORKER_THREADS in that order and returns the settings in
// their final form. A credential that is empty or equal to its placeholder ends the process through
// printHelpError; the variables after it are not read. A number setting or DELETE_DUPLICATES that
// its parser refuses ends the process with status 1 after one line naming the variable and its
// value. Never logs any other value.
Settings loadSettings();

// The largest PASS_CACHE_SECONDS accepted (nine digits, about 31 years): far beyond any useful
// window, and small enough that the window in nanoseconds cannot overflow.
inline constexpr int64_t kMaxPassCacheSeconds = 999'999'999;

// Reads PASS_CACHE_SECONDS: empty text gives 0; otherwise decimal digits only (no sign, blank or
// fraction) for a value from 0 to kMaxPassCacheSeconds. Returns false for anything else.
bool parsePassCacheSeconds(std::string_view text, int64_t* seconds);

// The largest UPSTREAM_TIMEOUT_SECONDS accepted.
inline constexpr int64_t kMaxUpstreamTimeoutSeconds = 999'999'999;

// Reads UPSTREAM_TIMEOUT_SECONDS: empty text gives kDefaultUpstreamTimeoutSeconds; otherwise
// decimal digits only for a value from 1 to kMaxUpstreamTimeoutSeconds. Returns false for
// anything else (0, a sign, a blank, a fraction, a unit).
bool parseUpstreamTimeoutSeconds(std::string_view text, int64_t* seconds);

// The largest LISTING_CONCURRENCY accepted.
inline constexpr int64_t kMaxListingConcurrency = 256;

// Reads LISTING_CONCURRENCY: empty text gives kDefaultListingConcurrency; otherwise decimal
// digits only for a value from 1 to kMaxListingConcurrency. Returns false for anything else.
bool parseListingConcurrency(std::string_view text, int64_t* pages);

// The largest ATERA_REQUESTS_PER_MINUTE accepted.
inline constexpr int64_t kMaxAteraRequestsPerMinute = 999'999'999;

// Reads ATERA_REQUESTS_PER_MINUTE: empty text gives kDefaultAteraRequestsPerMinute; otherwise
// decimal digits only for a value from 0 (no limit) to kMaxAteraRequestsPerMinute. Returns false
// for anything else (a sign, a blank, a fraction, a word).
bool parseAteraRequestsPerMinute(std::string_view text, int64_t* requests);

// The largest WORKER_THREADS accepted.
inline constexpr int64_t kMaxWorkerThreads = 256;

// Reads WORKER_THREADS: empty text gives 0 (as many workers as cores, see workerCountFor);
// otherwise decimal digits only for a value from 1 to kMaxWorkerThreads. Returns false for
// anything else (0, a sign, a blank, a word).
bool parseWorkerThreads(std::string_view text, int64_t* threads);

// Reads DELETE_DUPLICATES: empty text or "true" gives true, "false" gives false. Returns false
// for anything else (case counts and nothing is trimmed: "False", "0", " true" are refused), so
// a typo never turns deletions back on or off unnoticed.
bool parseDeleteDuplicates(std::string_view text, bool* enabled);

// Reads UPSTREAM_FAILURE: empty text or "exit" gives kExit, "continue" gives kContinue. Returns
// false for anything else (lower case only, nothing trimmed).
bool parseUpstreamFailure(std::string_view text, UpstreamFailureMode* mode);

// Logs the configuration message and ends the process with exit status 1.
[[noreturn]] void printHelpError();

}  // namespace atera
