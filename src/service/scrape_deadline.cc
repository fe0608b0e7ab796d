#include "service/scrape_deadline.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace atera {

std::optional<std::chrono::microseconds> scrapeDeadline(const std::string* value) {
  if (value == nullptr || value->empty()) return std::nullopt;
  // Digits with at most one point: no sign, exponent, hexadecimal, "inf" or "nan".
  const std::string& v = *value;
  const size_t point = v.find('.');
  if (v.find_first_not_of("0123456789.") != std::string::npos ||
      (point != std::string::npos && v.find('.', point + 1) != std::string::npos) || v == ".") {
    return std::nullopt;
  }
  // Whole seconds beyond a day mean no practical deadline; cap the arithmetic there.
  double seconds = 0;
  double scale = 1;
  bool fraction = false;
  for (char c : v) {
    if (c == '.') {
      fraction = true;
      continue;
    }
    if (fraction) {
      scale /= 10;
      seconds += (c - '0') * scale;
    } else {
      seconds = std::min(seconds * 10 + (c - '0'), 86400.0);
    }
  }
  if (seconds <= 0) return std::nullopt;
  const double wait = std::max(seconds - 0.5, seconds / 2);
  return std::chrono::microseconds(std::llround(wait * 1e6));
}

}  // namespace atera
