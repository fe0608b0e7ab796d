#include "alerts/collection_pass.h"

#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "alerts/dedupe.h"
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

// Takes the duplicates out of `alerts` (their order is kept) and, unless
// settings.deleteDuplicates is false, deletes them in Atera; returns how many went.
size_t pruneDuplicates(HttpSession& session, const Settings& settings, std::vector<Alert>& alerts) {
  const std::vector<size_t> pruned = duplicatesToPrune(alerts);
  if (pruned.empty()) return 0;
  std::vector<bool> gone(alerts.size(), false);
  for (size_t i : pruned) {
    gone[i] = true;
    // With DELETE_DUPLICATES=false (a read-only key) the copy only leaves this pass's answer.
    if (!settings.deleteDuplicates) continue;
    logPrintln("remove :", alertOneLine(alerts[i]));
    const int64_t id = alerts[i].AlertID;
    deleteAlertAsync(session, settings.AteraAPIURL, settings.AteraAPIKEY, id, [id](bool deleted) {
      if (!deleted) {
        logPrintln("Erreur pendant la supression de l'alerte dans atera", std::to_string(id));
      }
    });
  }
  session.run();
  size_t kept = 0;
  for (size_t i = 0; i < alerts.size(); ++i) {
    if (gone[i]) continue;
    // Never a self-move: that would leave the alert's texts empty.
    if (kept != i) alerts[kept] = std::move(alerts[i]);
    ++kept;
  }
  alerts.resize(kept);
  return pruned.size();
}

// The OS type of every device of `alerts`, one lookup per distinct DeviceGUID, by position in
// `alerts`. A lookup answered outside 2xx logs its failure line once per alert of its device.
std::vector<std::string> lookUpOSTypes(HttpSession& session, const Settings& settings,
                                       const std::vector<Alert>& alerts) {
  struct Device {
    const std::string* guid;
    long status = 0;
    std::string os_type;
    size_t alerts = 0;
  };
  std::vector<Device> devices;
  std::vector<size_t> deviceOf(alerts.size());
  {
    std::unordered_map<std::string_view, size_t> index;
    for (size_t i = 0; i < alerts.size(); ++i) {
      auto [it, added] = index.try_emplace(alerts[i].DeviceGUID, devices.size());
      if (added) devices.push_back(Device{&alerts[i].DeviceGUID, 0, {}, 0});
      ++devices[it->second].alerts;
      deviceOf[i] = it->second;
    }
  }
  const std::string credential = basicAuth(settings.ElasticUser, settings.ElasticPassword);
  for (size_t d = 0; d < devices.size(); ++d) {
    // The completion only records the result; the pass reads it once the session has run.
    getOSTypeAsync(session, settings.ElasticURL, credential, *devices[d].guid,
                   [&devices, d](long status, std::string osType) {
                     devices[d].status = status;
                     devices[d].os_type = std::move(osType);
                   });
  }
  session.run();
  for (const Device& device : devices) {
    if (device.status >= 200 && device.status <= 299) continue;
    // The lookup itself logged the first line; the device's other alerts each get theirs.
    const std::string url = agentDocumentURL(settings.ElasticURL, *device.guid);
    for (size_t n = 1; n < device.alerts; ++n) logGetFailure(url, device.status);
  }
  std::vector<std::string> out(alerts.size());
  for (size_t i = 0; i < alerts.size(); ++i) out[i] = devices[deviceOf[i]].os_type;
  return out;
}

}  // namespace

std::string alertOneLine(const Alert& a) {
  return joinFields(a.AlertID, a.Code, a.Source, a.Title, a.Severity, a.Created, a.SnoozedEndDate,
                    a.DeviceGUID, a.AdditionalInfo, a.Archived, a.AlertCategoryID, a.ArchivedDate,
                    a.TicketID, a.AlertMessage, a.DeviceName, a.CustomerID, a.BusinessNumber,
                    a.CustomerName, a.FolderID, a.OSType, a.PollingCyclesCount);
}

PassReport runCollectionPass(HttpClient& client, const Settings& settings, const ZoneLoader& zones,
                             const metrics::DescPtr& ateraAlert,
                             const metrics::DescPtr& createdTimestamp, metrics::MetricSink& sink) {
  PassReport report;
  // Every request of the pass goes through this session; its connections close with it.
  HttpSession session(client);
  std::vector<Alert> alerts = getAlerts(session, settings.AteraAPIURL, settings.AteraAPIKEY, "Open",
                                        zones.local(), &report.listingComplete);
  report.listed = alerts.size();
  if (alerts.empty()) return report;

  report.pruned = pruneDuplicates(session, settings, alerts);
  const std::vector<std::string> osTypes = lookUpOSTypes(session, settings, alerts);

  // The zone is read once per pass rather than once per alert; a zone that can't be loaded
  // leaves each instant in the zone it was decoded with.
  std::string zoneError;
  ZonePtr zone = zones.load(settings.TimeZone, &zoneError);
  DistinctSender sender(sink, ateraAlert, createdTimestamp);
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

}  // namespace atera
