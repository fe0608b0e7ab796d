// The Atera REST API (version 3) calls: the paged listing of alerts and, as `Alert::Delete`
// (declared with the records), the deletion of one alert. Both authenticate with "X-API-KEY"
// and are counted under kUpstreamAtera.
//
// Thread-safe as their session: one thread per session.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/zone.h"
#include "upstream/http_client.h"
#include "upstream/records.h"

namespace atera {

// Lists every alert of `Status` across all pages on `session`: URL +
// "alerts?itemsInPage=50&alertStatus=" + Status, then "&page=2" up to the first page's
// TotalPages, strictly one after another. Items come in page order; a page whose body doesn't
// decode adds nothing. `URL` ends with "/". *complete (when given) tells whether every page was
// answered 2xx. Times with a numeric offset are shown in `localZone` when it agrees (see
// decodeJson). Never fails towards the caller (transport failures end the process, see
// rest.h).
std::vector<Alert> getAlerts(HttpSession& session, const std::string& URL,
                             const std::string& APIKey, const std::string& Status,
                             const ZonePtr& localZone, bool* complete = nullptr);

// The delete URL of one alert: URL + "alerts/" + AlertID in decimal.
std::string alertDeleteURL(const std::string& URL, int64_t alertID);

// `Alert::Delete` of the alert `alertID` queued on `session` (delRestMethodAsync): `done` gets
// its result on the thread running the session.
void deleteAlertAsync(HttpSession& session, const std::string& URL, const std::string& APIKey,
                      int64_t alertID, std::function<void(bool)> done);

}  // namespace atera
