// One collection pass: list the open alerts, prune duplicates (deleting the extra copies in
// Atera unless DELETE_DUPLICATES=false), look up the OS type of each remaining alert's device,
// convert its creation time to the configured zone, and hand one `atera_alert` sample and one
// creation-time sample per alert to the registry.
//
// Thread-safe: concurrent passes share only the client, the settings, the budget and the queue.
#pragma once

#include <cstddef>
#include <string>

#include "alerts/delete_queue.h"
#include "alerts/families.h"
#include "alerts/pass_report.h"
#include "alerts/shared_pass.h"
#include "base/settings.h"
#include "base/zone.h"
#include "metrics/collector.h"
#include "upstream/http_client.h"
#include "upstream/listing_window.h"
#include "upstream/records.h"
#include "upstream/request_budget.h"

namespace atera {

// Where a pass sends what goes beyond its own session.
struct PassUpstreams {
  RequestBudget* atera_budget = nullptr;  // Atera's request budget, or null
  // Where the pruned duplicates' DELETEs go, to be sent after the pass; the pass holds it while
  // its listing is read.
  DeleteQueue& deletes;
  // The listing's window, kept from pass to pass; null: settings.listingConcurrency pages at
  // once, page 1 alone first.
  ListingWindow* listing_window = nullptr;
};

// Runs one pass over its own session of `client` and returns what it did once its listing and
// lookups have finished and every sample has been sent. The listing's pages go within
// upstreams.listing_window (settings.listingConcurrency at a time after the first without one);
// each device's Elasticsearch lookup goes
// out as soon as a page shows the device for the first time (one per distinct DeviceGUID; its
// result goes to every alert of the device). The pass holds upstreams.deletes from before its
// first page until its listing is in (see DeleteQueue::holdForListing). Once the listing is in,
// each AlertID's first sighting is kept (one alert read on two pages is one alert; see
// upstream/alert_sightings.h, also for alerts without an AlertID), the
// duplicates are pruned and their DELETEs handed to the queue (none when
// settings.deleteDuplicates is false: the copies are still pruned, without a "remove :" line)
// at the end of the hold (ListingHold::end).
// Each alert gives an `ateraAlert` sample of value 1 and, unless its Created is the zero
// instant, a `createdTimestamp` gauge with the same seven labels whose value is that instant in
// seconds since the Unix epoch, fraction included. Samples whose
// seven label values equal an earlier sample's of the same pass are not sent, so a data
// coincidence cannot fail the whole scrape. A request without an answer goes to
// onUpstreamFailure with settings.upstreamFailure: either the process ends there, or the pass goes
// on without it (a page adds nothing, a device keeps an empty OS type, a DELETE is not retried).
// Creation times are shown in settings.TimeZone as `zones` loads it (once per pass).
PassReport runCollectionPass(HttpClient& client, const Settings& settings, const ZoneLoader& zones,
                             const AlertDescs& descs, metrics::MetricSink& sink,
                             const PassUpstreams& upstreams);

// The passes of the pass service (SharedPass::RunPass): each runs runCollectionPass with these on
// the thread that asks. `client`, `settings` and what `upstreams` refers to must outlive them.
SharedPass::RunPass collectionPasses(HttpClient& client, const Settings& settings, ZoneLoader zones,
                                     AlertDescs descs, PassUpstreams upstreams);

// The one-line form of an alert in the "remove :" log line: "{" + its 21 fields in declaration
// order joined by single blanks + "}"; texts as they are, instants in their decoded zone.
std::string alertOneLine(const Alert& alert);

}  // namespace atera
