// The Atera REST API (version 3) calls: the paged listing of alerts and, as `Alert::Delete`
// (declared with the records), the deletion of one alert. Both authenticate with "X-API-KEY".
//
// Thread-safe: calls share nothing but the outbound HTTP client.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "upstream/records.h"
#include "upstream/request_counts.h"

namespace atera {

// Lists every alert of `Status` across all pages: URL + "alerts?itemsInPage=50&alertStatus=" +
// Status, then "&page=2" up to the first page's TotalPages, strictly one after another. Items
// come in page order; a page whose body doesn't decode adds nothing. `URL` ends with "/".
// Never fails towards the caller (transport failures end the process, see rest.h). Each page
// request is counted in `counts` when given; `complete`, when given, is set to whether every
// page was answered 2xx (a page that wasn't may have left alerts out).
std::vector<Alert> getAlerts(const std::string& URL, const std::string& APIKey,
                             const std::string& Status, RequestCounts* counts = nullptr,
                             bool* complete = nullptr);

// The delete URL of one alert: URL + "alerts/" + AlertID in decimal.
std::string alertDeleteURL(const std::string& URL, int64_t alertID);

// `Alert::Delete` of the alert `alertID` without blocking (delRestMethodAsync): `done` gets its
// result on the transfer engine's thread. The request is counted in `counts` when given.
void deleteAlertAsync(const std::string& URL, const std::string& APIKey, int64_t alertID,
                      std::function<void(bool)> done, RequestCounts* counts = nullptr);

}  // namespace atera
