// When a scrape must be answered: Prometheus tells every target how long it will wait for a
// scrape (X-Prometheus-Scrape-Timeout-Seconds), and an answer that comes later is thrown away.
//
// A pure function; thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace atera {

inline constexpr const char* kScrapeTimeoutHeader = "X-Prometheus-Scrape-Timeout-Seconds";

// How long a scrape whose X-Prometheus-Scrape-Timeout-Seconds header is `value` (null when
// absent) may wait for its answer: the timeout less 0.5 s, and never less than half of it.
// Nothing (wait as long as the pass takes) without the header, or when its value is not a
// positive decimal number of seconds ("10", "2.5").
std::optional<std::chrono::microseconds> scrapeDeadline(const std::string* value);

}  // namespace atera
