// One collection pass: list the open alerts, prune duplicates (deleting the extra copies in
// Atera), look up each remaining alert's OS type, convert its creation time to the configured
// zone, and hand one `atera_alert` sample per alert to the registry.
#pragma once

#include <cstddef>
#include <string>

#include "alerts/pass_report.h"
#include "base/settings.h"
#include "metrics/collector.h"
#include "upstream/records.h"
#include "upstream/request_counts.h"

namespace atera {

// Runs one pass and returns once every request of it has finished and every sample has been
// sent. The listing is fetched on the calling thread; the deletions and lookups go through the
// process's transfer engine (at most kMaxTransfersInFlight requests in flight, one thread).
// Samples whose seven label values equal an earlier sample's of the same pass are not sent, so
// a data coincidence cannot fail the whole scrape. Every upstream request is counted in
// `counts`. Returns what the pass did. Never fails towards the caller; transport failures end the
// process (see rest.h).
PassReport runCollectionPass(const Settings& settings, const metrics::DescPtr& ateraAlert,
                             metrics::MetricSink& sink, RequestCounts& counts);

// The one-line form of an alert in the "remove :" log line: "{" + its 21 fields in declaration
// order joined by single blanks + "}"; texts as they are, instants in their decoded zone.
std::string alertOneLine(const Alert& alert);

}  // namespace atera
