// The Atera REST API (version 3) calls: the paged listing of alerts and, as `Alert::Delete`
// (declared with the records), the deletion of one alert. Both authenticate with "X-API-KEY"
// and are counted under kUpstreamAtera.
//
// Thread-safe as their session: one thread per session.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/zone.h"
#include "upstream/http_client.h"
#include "upstream/listing_window.h"
#include "upstream/records.h"
#include "upstream/rest.h"

namespace atera {

// How a listing goes out.
struct ListingOptions {
  // Pages in flight at once, at least 1 (1: one after another), when `window` is null.
  size_t concurrency = 8;
  // The window kept from pass to pass (see listing_window.h), or null: then `concurrency` pages
  // at once, and page 1 alone first.
  ListingWindow* window = nullptr;
  // Atera's request budget, or null; the pages go out as listing requests of the session.
  RequestBudget* budget = nullptr;
  // Called with each page's alerts (a page read again included) as soon as the page is decoded,
  // in the order the answers arrive, on the thread running the session.
  std::function<void(const std::vector<Alert>&)> on_page;
  // Called with the failure of each page that gets no answer (the page adds nothing), as soon as
  // it fails, on the thread running the session.
  std::function<void(const HttpFailure&)> on_failure;
};

// What a listing gives: every alert, in page order.
struct Listing {
  std::vector<Alert> alerts;
  bool complete = true;  // every page was answered, 2xx
  // The pages reported different lengths of the list: it changed while it was read, and the
  // pages that may have lost an alert at their edge were read again.
  bool changed = false;
};

// Queues the listing of every alert of `Status` on `session`: URL +
// "alerts?itemsInPage=50&alertStatus=" + Status first, and beside it "&page=2" up to the pages
// the previous listing had (options.window's lastPages), within the window; then the rest up to
// the most pages (TotalPages) that any 2xx page reports, within the window (a page past the end
// is answered empty). With options.window the window is its size for the session's connection
// to Atera (HTTP/2 or not), bounded by what the budget has room for now, halved by each 429,
// 5xx or time-out and grown by each 2xx page; without, options.concurrency. When the
// 2xx pages report different lengths of the list (totalItemCount), the list changed while it was
// read: once every page is in, the pages on either side of each change of length (in page order,
// skipping pages that reported none; pagesToReread) are asked once more (side by side, within the
// same concurrency), and the alerts they show that the first read did not (mergeReread: by
// AlertID, none without one) join the listing after their page's alerts. A static listing is read
// once.
// Items come in page order, whatever order the answers arrive in (an alert seen on two pages is
// there twice); a page whose body doesn't decode adds nothing, one cut at an unreadable time what
// it read up to there. A page answered
// 429 is asked again after its Retry-After (seconds or an HTTP date; 1 s when absent; at most
// 10 s), at most twice more; only its last answer decides whether it failed, and writes the
// failure line. `URL` ends with "/". Times with a numeric offset are shown in `localZone` when
// it agrees (see decodeJson). `done` gets the listing on the session's thread once the last page
// is in. A page without an answer (options.on_failure hears why) adds nothing and leaves the
// listing incomplete; when the first page fails, the pages asked beside it stand.
void getAlertsAsync(HttpSession& session, const std::string& URL, const std::string& APIKey,
                    const std::string& Status, const ZonePtr& localZone, ListingOptions options,
                    std::function<void(Listing)> done);

// getAlertsAsync run at once on `session`; *complete (when given) tells whether every page was
// answered 2xx.
std::vector<Alert> getAlerts(HttpSession& session, const std::string& URL,
                             const std::string& APIKey, const std::string& Status,
                             const ZonePtr& localZone, bool* complete = nullptr,
                             ListingOptions options = {});

// How long to wait before asking again after a 429 whose Retry-After header is `value` (empty
// when absent) at the Unix time `nowUnix`: its seconds, or the time to its HTTP date, within 0 to
// 10 s; 1 s when absent or unreadable.
std::chrono::milliseconds retryAfterDelay(const std::string& value, int64_t nowUnix);

// The delete URL of one alert: URL + "alerts/" + AlertID in decimal.
std::string alertDeleteURL(const std::string& URL, int64_t alertID);

// `Alert::Delete` of the alert `alertID` queued on `session` (delRestMethodAsync) within
// `budget` (when not null; `startTaken`: the caller took its first start already): `done` gets
// its result on the thread running the session.
void deleteAlertAsync(HttpSession& session, const std::string& URL, const std::string& APIKey,
                      int64_t alertID, std::function<void(DeleteResult)> done,
                      RequestBudget* budget = nullptr, bool startTaken = false);

}  // namespace atera
