// Writes gathered families in one of the exposition formats: the one entry point that the
// handler and the benchmarks share.
//
// Pure function; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "metrics/negotiation.h"
#include "metrics/registry.h"

namespace atera::metrics {

// Appends `families`, in their order, to *out in `format`.
void encodeFamilies(const std::vector<Family>& families, Format format, std::string* out);

}  // namespace atera::metrics
