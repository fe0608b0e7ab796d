#include "alerts/collection_pass.h"

#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "alerts/dedupe.h"
#include "alerts/delete_queue.h"
#include "alerts/upstream_failure.h"
#include "base/instant.h"
#include "base/log.h"
#include "base/zone.h"
#include "upstream/atera.h"
#include "upstream/elasticsearch.h"
#include "upstream/rest.h"

namespace atera {
namespace {

void appendField(std::string& out, const std::string& text) { out.append(text); }
void appendField(std::string& out, int64_t n) { out.append(std::to_string(n)); }
void appendField(std::string& out, bool b) { out.append(b ? "true" : "false"); }
void appendField(std::string& out, const Instant& t) { appendInstant(out, t); }

template <typename... Fields>
std::string joinFields(const Fields&... fields) {
  std::string out = "{";
  bool first = true;
  ((out.append(first ? "" : " "), appendField(out, fields), first = false), ...);
  out.push_back('}');
  return out;
}

// Sends one `atera_alert` sample per distinct label set, and beside it the creation-time sample
// with the same labels; a second alert with the same seven label values would otherwise fail the
// whole scrape. Equal labels mean an equal `created` text, hence an equal creation time.
class DistinctSender {
 public:
  DistinctSender(metrics::MetricSink& sink, const metrics::DescPtr& alert,
                 const metrics::DescPtr& created)
      : sink_(sink), alert_(alert), created_(created) {}

  void send(std::vector<std::string> labels, const Instant& created) {
    if (!seen_.insert(labels).second) return;
    // An alert without a creation time (the zero instant) has no creation-time sample.
    if (!isZeroInstant(created)) {
      sink_.send(metrics::mustNewConstMetric(created_, metrics::ValueType::kGauge,
                                             unixSecondsOf(created), labels));
    }
    sink_.send(
        metrics::mustNewConstMetric(alert_, metrics::ValueType::kCounter, 1, std::move(labels)));
    ++sent_;
  }
  size_t sent() const { return sent_; }

 private:
  metrics::MetricSink& sink_;
  const metrics::DescPtr& alert_;
  const metrics::DescPtr& created_;
  std::set<std::vector<std::string>> seen_;
  size_t sent_ = 0;
};

// The OS-type lookups of one pass: one per distinct DeviceGUID, sent as soon as a page shows
// the device. Completions only record their results; the pass reads them once the session has
// run.
class DeviceLookups {
 public:
  DeviceLookups(HttpSession& session, const Settings& settings)
      : session_(session),
        settings_(settings),
        credential_(basicAuth(settings.ElasticUser, settings.ElasticPassword)) {}

  void see(const std::vector<Alert>& page) {
    for (const Alert& alert : page) {
      auto [it, added] = index_.try_emplace(alert.DeviceGUID, devices_.size());
      if (!added) continue;
      devices_.push_back(Device{alert.DeviceGUID, {}, {}});
      const size_t d = it->second;
      getOSTypeAsync(session_, settings_.ElasticURL, credential_, alert.DeviceGUID,
                     [this, d](OSTypeAnswer lookup) {
                       Device& device = devices_[d];
                       device.os_type = std::move(lookup.os_type);
                       if (lookup.answer.failure) {
                         onUpstreamFailure(*lookup.answer.failure, settings_.upstreamFailure);
                       }
                       device.answer = std::move(lookup.answer);
                     });
    }
  }

  // The OS type of each alert of `alerts`, whose devices were all seen, by position. A lookup
  // answered outside 2xx writes its failure line once per alert of its device. A lookup without
  // an answer wrote its one line and leaves the OS type empty.
  std::vector<std::string> osTypes(const std::vector<Alert>& alerts) const {
    std::vector<std::string> out(alerts.size());
    std::vector<size_t> perDevice(devices_.size(), 0);
    for (size_t i = 0; i < alerts.size(); ++i) {
      const size_t d = index_.at(alerts[i].DeviceGUID);
      out[i] = devices_[d].os_type;
      ++perDevice[d];
    }
    for (size_t d = 0; d < devices_.size(); ++d) {
      const Device& device = devices_[d];
      const std::vector<std::string> lines = statusFailureLines(
          HttpMethod::kGet, agentDocumentURL(settings_.ElasticURL, device.guid), device.answer);
      for (size_t n = 0; n < perDevice[d]; ++n) {
        for (const std::string& line : lines) logLine(line);
      }
    }
    return out;
  }

 private:
  struct Device {
    std::string guid;
    HttpAnswer answer;  // of its lookup (its body decoded into os_type)
    std::string os_type;
  };
  HttpSession& session_;
  const Settings& settings_;
  const std::string credential_;
  std::unordered_map<std::string, size_t> index_;  // DeviceGUID -> position in devices_
  std::vector<Device> devices_;
};

// Keeps the first sighting of each AlertID, in list order: Atera's pages move while alerts are
// opened and resolved, so one alert may be read on two pages, and it is still one alert (never
// its own duplicate). Alerts without an AlertID (0) identify nothing and are all kept. Returns
// how many sightings went.
size_t dropRepeatedSightings(std::vector<Alert>& alerts) {
  std::unordered_set<int64_t> seen;
  seen.reserve(alerts.size());
  size_t kept = 0;
  for (size_t i = 0; i < alerts.size(); ++i) {
    if (alerts[i].AlertID != 0 && !seen.insert(alerts[i].AlertID).second) continue;
    if (kept != i) alerts[kept] = std::move(alerts[i]);
    ++kept;
  }
  const size_t dropped = alerts.size() - kept;
  alerts.resize(kept);
  return dropped;
}

// Takes the duplicates out of `alerts` (their order is kept) and returns the AlertIDs to delete
// in Atera: none with settings.deleteDuplicates false (a read-only key: the copies only leave
// this pass's answer). *pruned gets how many went.
std::vector<int64_t> pruneDuplicates(const Settings& settings, std::vector<Alert>& alerts,
                                     size_t* pruned) {
  const std::vector<size_t> positions = duplicatesToPrune(alerts);
  *pruned = positions.size();
  std::vector<int64_t> ids;
  if (positions.empty()) return ids;
  std::vector<bool> gone(alerts.size(), false);
  for (size_t i : positions) {
    gone[i] = true;
    if (!settings.deleteDuplicates) continue;
    logPrintln("remove :", alertOneLine(alerts[i]));
    ids.push_back(alerts[i].AlertID);
  }
  size_t kept = 0;
  for (size_t i = 0; i < alerts.size(); ++i) {
    if (gone[i]) continue;
    // Never a self-move: that would leave the alert's texts empty.
    if (kept != i) alerts[kept] = std::move(alerts[i]);
    ++kept;
  }
  alerts.resize(kept);
  return ids;
}

}  // namespace

std::string alertOneLine(const Alert& a) {
  return joinFields(a.AlertID, a.Code, a.Source, a.Title, a.Severity, a.Created, a.SnoozedEndDate,
                    a.DeviceGUID, a.AdditionalInfo, a.Archived, a.AlertCategoryID, a.ArchivedDate,
                    a.TicketID, a.AlertMessage, a.DeviceName, a.CustomerID, a.BusinessNumber,
                    a.CustomerName, a.FolderID, a.OSType, a.PollingCyclesCount);
}

PassReport runCollectionPass(HttpClient& client, const Settings& settings, const ZoneLoader& zones,
                             const AlertDescs& descs, metrics::MetricSink& sink,
                             const PassUpstreams& upstreams) {
  PassReport report;
  // The DELETEs of earlier passes would move the pages of this listing: none is in flight from
  // here until the listing is in and the queue knows what it showed.
  DeleteQueue::ListingHold hold = upstreams.deletes.holdForListing();
  // Every request of the pass goes through this session; its connections close with it, or with
  // the DELETEs it is handed over with.
  auto session = std::make_unique<HttpSession>(client);
  DeviceLookups lookups(*session, settings);
  ListingOptions listing;
  listing.concurrency = static_cast<size_t>(settings.listingConcurrency);
  listing.window = upstreams.listing_window;
  listing.budget = upstreams.atera_budget;
  listing.on_page = [&lookups](const std::vector<Alert>& page) { lookups.see(page); };
  listing.on_failure = [&settings](const HttpFailure& failure) {
    onUpstreamFailure(failure, settings.upstreamFailure);
  };
  Listing listed;
  getAlertsAsync(*session, settings.AteraAPIURL, settings.AteraAPIKEY, "Open", zones.local(),
                 std::move(listing), [&listed](Listing l) { listed = std::move(l); });
  // The listing and the lookups of the devices it shows, together.
  session->run();
  std::vector<Alert> alerts = std::move(listed.alerts);
  report.listing_complete = listed.complete;
  report.listing_changed = listed.changed;
  report.listed = alerts.size();
  report.repeated = dropRepeatedSightings(alerts);
  const std::vector<int64_t> toDelete = pruneDuplicates(settings, alerts, &report.pruned);
  std::vector<int64_t> published;
  published.reserve(alerts.size());
  for (const Alert& a : alerts) published.push_back(a.AlertID);
  // The pass's session, idle now, goes with the DELETEs: its connections to Atera are open.
  hold.end(published, toDelete, listed.complete, toDelete.empty() ? nullptr : std::move(session));
  if (alerts.empty()) return report;

  const std::vector<std::string> osTypes = lookups.osTypes(alerts);

  // The zone is read once per pass rather than once per alert; a zone that can't be loaded
  // leaves each instant in the zone it was decoded with.
  std::string zoneError;
  ZonePtr zone = zones.load(settings.TimeZone, &zoneError);
  DistinctSender sender(sink, descs.alert, descs.created);
  for (size_t i = 0; i < alerts.size(); ++i) {
    Alert& alert = alerts[i];
    const Instant created = zone ? inZone(alert.Created, zone) : alert.Created;
    // Label order of the descriptor: host, customer, severity, category, ostype, title,
    // created.
    sender.send({std::move(alert.DeviceName), std::move(alert.CustomerName),
                 std::move(alert.Severity), std::move(alert.AlertCategoryID), osTypes[i],
                 std::move(alert.Title), formatInstant(created)},
                created);
  }
  report.published = sender.sent();
  return report;
}

SharedPass::RunPass collectionPasses(HttpClient& client, const Settings& settings, ZoneLoader zones,
                                     AlertDescs descs, PassUpstreams upstreams) {
  return [&client, &settings, zones = std::move(zones), descs = std::move(descs),
          upstreams](metrics::MetricSink& sink) {
    return runCollectionPass(client, settings, zones, descs, sink, upstreams);
  };
}

}  // namespace atera
