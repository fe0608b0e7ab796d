// The names, help texts and labels of the families the Atera collector sends: `atera_alert`, its
// creation-time companion, and the exporter's own families about its passes.
//
// Constants and pure functions; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "metrics/collector.h"

namespace atera {

inline constexpr const char* kAteraAlertName = "atera_alert";
inline constexpr const char* kAteraAlertHelp = "Shows atera alerts occured and open";
// The variable labels of `atera_alert`, in descriptor order.
inline const std::vector<std::string>& ateraAlertLabels() {
  static const std::vector<std::string> labels = {"host",   "customer", "severity", "category",
                                                  "ostype", "title",    "created"};
  return labels;
}

// Beside each `atera_alert` sample, with the same labels: when that alert was created.
inline constexpr const char* kAteraAlertCreatedName = "atera_alert_created_timestamp_seconds";
inline constexpr const char* kAteraAlertCreatedHelp =
    "Creation time of the open Atera alert with these labels (the instant its created label "
    "shows), in seconds since the Unix epoch; none for an alert without a creation time.";

// The exporter's own families.
inline constexpr const char* kPassDurationName = "atera_exporter_pass_duration_seconds";
inline constexpr const char* kPassListingCompleteName = "atera_exporter_pass_listing_complete";
inline constexpr const char* kPassListingChangedName = "atera_exporter_pass_listing_changed";
inline constexpr const char* kPassAlertsName = "atera_exporter_pass_alerts";
inline constexpr const char* kPassTimestampName = "atera_exporter_pass_timestamp_seconds";
inline constexpr const char* kUpstreamRequestsName = "atera_exporter_upstream_requests_total";
inline constexpr const char* kPassesName = "atera_exporter_passes_total";
inline constexpr const char* kDeletesPendingName = "atera_exporter_deletes_pending";
inline constexpr const char* kBudgetWaitName = "atera_exporter_budget_wait_seconds_total";
inline constexpr const char* kListingWindowName = "atera_exporter_listing_window";
inline constexpr const char* kScrapesPastDeadlineName =
    "atera_exporter_scrapes_past_deadline_total";

// The descriptors a collection pass builds its samples on, made once and shared by the pass and
// the collector.
struct AlertDescs {
  metrics::DescPtr alert;    // atera_alert
  metrics::DescPtr created;  // atera_alert_created_timestamp_seconds, with the same labels
};

// atera_alert with its help and labels, and its creation-time companion.
inline AlertDescs newAlertDescs() {
  AlertDescs d;
  d.alert = metrics::newDesc(kAteraAlertName, kAteraAlertHelp, ateraAlertLabels());
  d.created =
      metrics::newDesc(kAteraAlertCreatedName, kAteraAlertCreatedHelp, d.alert->variableLabels());
  return d;
}

}  // namespace atera
