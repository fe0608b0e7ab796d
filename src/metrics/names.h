// The text rules shared by descriptors, samples and gathering: which metric and label names are
// valid.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/text.h"

namespace atera::metrics {

// True for a non-empty name of ASCII letters, digits, "_" and ":" not beginning with a digit.
bool isValidMetricName(std::string_view name);

// True for a non-empty name of ASCII letters, digits and "_", not beginning with a digit and
// not beginning with "__" (reserved).
bool isValidLabelName(std::string_view name);

// UTF-8 validity and the quoting of error texts are the shared ones of base/text.h.
using atera::isValidUtf8;
using atera::quote;

}  // namespace atera::metrics
