// What the exporter does with an upstream request that got no answer at all (refused, reset,
// unresolvable, TLS, redirects, time-out, ...): it writes the request's one line and then, unless
// the operator chose to go on (UPSTREAM_FAILURE=continue), ends the process with status 1. Both
// upstreams' requests, from a pass or from the DELETE queue, come here: it is the one place a
// transport failure ends the process.
//
// Thread-safe.
#pragma once

#include <string>

#include "base/settings.h"
#include "upstream/http_client.h"

namespace atera {

// "Get \"URL\": cause" (or "Delete ...", "parse ..."), password hidden; a time-out names the
// setting that bounds it.
std::string upstreamFailureLine(const HttpFailure& failure);

// Writes the line; with UpstreamFailureMode::kExit the process then ends with status 1 at once.
void onUpstreamFailure(const HttpFailure& failure, UpstreamFailureMode mode);

}  // namespace atera
