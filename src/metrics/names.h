// The text rules shared by descriptors, samples and gathering: which metric and label names are
// valid, UTF-8 validity, and the quoting used inside error texts.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace atera::metrics {

// True for a non-empty name of ASCII letters, digits, "_" and ":" not beginning with a digit.
bool isValidMetricName(std::string_view name);

// True for a non-empty name of ASCII letters, digits and "_", not beginning with a digit and
// not beginning with "__" (reserved).
bool isValidLabelName(std::string_view name);

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF).
bool isValidUtf8(std::string_view text);

// `text` in double quotes with quotes, backslashes and non-printable characters written as
// backslash sequences (\n, \t, \x.. for bytes that are not UTF-8, \u.... for invisible
// characters): the %q of the error texts. Example: quote("a\"b\n") is "\"a\\\"b\\n\"".
std::string quote(std::string_view text);

}  // namespace atera::metrics
