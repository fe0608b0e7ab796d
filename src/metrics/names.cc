/*
 * Checks names byte by byte against ASCII ranges, independent of locale, so any byte of a
 * multi-byte UTF-8 character makes a name invalid.
 */
#include "metrics/names.h"

namespace atera::metrics {
namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool isValidMetricName(std::string_view name) {
  if (name.empty() || isAsciiDigit(name[0])) return false;
  for (char c : name) {
    if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '_' && c != ':') return false;
  }
  return true;
}

// Unlike metric names, labels may not hold a colon: "a:b" fails here; "_a" passes, "__a" doesn't.
bool isValidLabelName(std::string_view name) {
  if (name.empty() || isAsciiDigit(name[0]) || name.starts_with("__")) return false;
  for (char c : name) {
    if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '_') return false;
  }
  return true;
}

}  // namespace atera::metrics
