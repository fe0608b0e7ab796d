// The Prometheus text exposition format, version 0.0.4, and the one-line protocol-buffer text
// rendering of a sample used inside gathering error texts.
//
// Pure functions, independent of the process locale; thread-safe.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "metrics/registry.h"

namespace atera::metrics {

// Appends `families` in the text exposition format to *out: per family a "# HELP" line, a
// "# TYPE" line and one line per sample; no time stamps, no end marker.
void writeText(std::span<const Family> families, std::string* out);
inline void writeText(const std::vector<Family>& families, std::string* out) {
  writeText(std::span<const Family>(families), out);
}

// Appends a sample value as the text exposition writes it: "1", "0", "-1", "NaN", "+Inf",
// "-Inf", otherwise the shortest decimal that reads back to the same double, in exponent form
// ("1e+06", "1.5e-07") when the decimal exponent is below -4 or at least 6, as the
// Prometheus text format's other writers commonly do.
void appendValue(std::string* out, double value);

// The sample in the protocol-buffer text format on one line, as in
// `label:<name:"code" value:"200" > counter:<value:1 > ` (with the trailing blank).
std::string describeSample(const Metric& metric);

}  // namespace atera::metrics
