/*
 * Builds the failure's line, then either ends the process through fatal, which never returns, or
 * logs the line and lets the caller go on.
 */
#include "alerts/upstream_failure.h"

#include "base/log.h"

namespace atera {

std::string upstreamFailureLine(const HttpFailure& failure) {
  std::string line = failure.line();
  if (failure.kind == HttpFailure::Kind::kTimeout) line += " (UPSTREAM_TIMEOUT_SECONDS)";
  return line;
}

void onUpstreamFailure(const HttpFailure& failure, UpstreamFailureMode mode) {
  if (mode == UpstreamFailureMode::kExit) fatal(upstreamFailureLine(failure), 1);
  logLine(upstreamFailureLine(failure));
}

}  // namespace atera
