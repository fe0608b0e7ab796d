#include "alerts/collection_pass.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "alerts/dedupe.h"
#include "alerts/delete_queue.h"
#include "alerts/upstream_failure.h"
#include "base/instant.h"
#include "base/log.h"
#include "base/zone.h"
#include "upstream/alert_sightings.h"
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

// The seven label values of an alert's samples, in the descriptor's order: host, customer,
// severity, category, ostype, title, created.
using AlertLabels = std::array<std::string_view, 7>;

uint64_t hashOf(const AlertLabels& labels) {
  uint64_t h = 0x9E3779B97F4A7C15ULL;
  for (std::string_view v : labels) {
    // The length goes in too, so that moving a byte from one value to the next changes the hash.
    h ^= std::hash<std::string_view>{}(v) + v.size();
    h = ((h << 29) | (h >> 35)) * 0xBF58476D1CE4E5B9ULL;
  }
  return h ^ (h >> 31);
}

// Which label sets to send: the first of each distinct one, in order (a second alert with the
// same seven label values would otherwise fail the whole scrape). The sets are told apart by a
// hash of their values, and sets with equal hashes by their values themselves, so that no set of
// one pass is ever dropped for a hash collision. Allocates the table once, nothing per alert.
std::vector<bool> firstOfEachLabelSet(const std::vector<AlertLabels>& sets) {
  std::vector<bool> keep(sets.size(), false);
  size_t slots = 16;
  while (slots < 2 * sets.size()) slots *= 2;
  const size_t mask = slots - 1;
  std::vector<uint64_t> hashes(slots);
  std::vector<uint32_t> taken(slots, 0);  // position + 1 of the set in each slot, 0: empty
  for (size_t i = 0; i < sets.size(); ++i) {
    const uint64_t h = hashOf(sets[i]);
    for (size_t slot = h & mask;; slot = (slot + 1) & mask) {
      if (taken[slot] == 0) {
        taken[slot] = static_cast<uint32_t>(i + 1);
        hashes[slot] = h;
        keep[i] = true;
        break;
      }
      if (hashes[slot] == h && sets[taken[slot] - 1] == sets[i]) break;
    }
  }
  return keep;
}

// The OS-type lookups of one pass: one per distinct DeviceGUID, sent as soon as a page shows
// the device. Completions only record their results; the pass reads them once the session has
// run. They hold no session: the pass owns both the session they go on (handed to each see())
// and the lookups, whose completions write to them, and runs the session to its end before it
// reads them.
class DeviceLookups {
 public:
  explicit DeviceLookups(const Settings& settings)
      : settings_(settings),
        credential_(basicAuth(settings.ElasticUser, settings.ElasticPassword)) {}

  // Queues on `session` the lookup of each device of `page` not seen before.
  void see(HttpSession& session, const std::vector<Alert>& page) {
    for (const Alert& alert : page) {
      auto [it, added] = index_.try_emplace(alert.DeviceGUID, devices_.size());
      if (!added) continue;
      devices_.push_back(Device{alert.DeviceGUID, 0, {}});
      const size_t d = it->second;
      getOSTypeAsync(session, settings_.ElasticURL, credential_, alert.DeviceGUID,
                     [this, d](OSTypeAnswer lookup) {
                       Device& device = devices_[d];
                       device.os_type = std::move(lookup.os_type);
                       if (lookup.answer.failure) {
                         onUpstreamFailure(*lookup.answer.failure, settings_.upstreamFailure);
                         return;
                       }
                       device.status = lookup.answer.status;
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
      if (device.status == 0) continue;  // no answer: onUpstreamFailure wrote its one line
      HttpAnswer answer;
      answer.status = device.status;
      const std::vector<std::string> lines = statusFailureLines(
          HttpMethod::kGet, agentDocumentURL(settings_.ElasticURL, device.guid), answer);
      for (size_t n = 0; n < perDevice[d]; ++n) {
        for (const std::string& line : lines) logLine(line);
      }
    }
    return out;
  }

 private:
  struct Device {
    std::string guid;
    long status = 0;  // of its lookup's answer (its body decoded into os_type); 0: no answer came
    std::string os_type;
  };
  const Settings& settings_;
  const std::string credential_;
  std::unordered_map<std::string, size_t> index_;  // DeviceGUID -> position in devices_
  std::vector<Device> devices_;
};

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
  // Every request of the pass goes through this session, on the client's kept connections.
  HttpSession session(client);
  DeviceLookups lookups(settings);
  ListingOptions listing;
  listing.concurrency = static_cast<size_t>(settings.listingConcurrency);
  listing.window = upstreams.listing_window;
  listing.budget = upstreams.atera_budget;
  listing.on_page = [&lookups, &session](const std::vector<Alert>& page) {
    lookups.see(session, page);
  };
  listing.on_failure = [&settings](const HttpFailure& failure) {
    onUpstreamFailure(failure, settings.upstreamFailure);
  };
  Listing listed;
  getAlertsAsync(session, settings.AteraAPIURL, settings.AteraAPIKEY, "Open", zones.local(),
                 std::move(listing), [&listed](Listing l) { listed = std::move(l); });
  // The listing and the lookups of the devices it shows, together.
  session.run();
  std::vector<Alert> alerts = std::move(listed.alerts);
  report.listing_complete = listed.complete;
  report.listing_changed = listed.changed;
  report.listed = alerts.size();
  report.repeated = dropRepeatedSightings(alerts);
  ListingSeen seen;
  seen.pruned = pruneDuplicates(settings, alerts, &report.pruned);
  seen.shown.reserve(alerts.size());
  for (const Alert& a : alerts) seen.shown.push_back(a.AlertID);
  seen.complete = listed.complete;
  hold.end(seen);
  if (alerts.empty()) return report;

  const std::vector<std::string> osTypes = lookups.osTypes(alerts);

  // The zone is read once per pass rather than once per alert; a zone that can't be loaded
  // leaves each instant in the zone it was decoded with.
  std::string zoneError;
  ZonePtr zone = zones.load(settings.TimeZone, &zoneError);
  std::vector<Instant> created(alerts.size());
  // Every alert's `created` text, one after another in one buffer (no allocation per alert);
  // createdEnds[i] is where alert i's text ends.
  std::string createdTexts;
  createdTexts.reserve(alerts.size() * 40);
  std::vector<size_t> createdEnds(alerts.size());
  for (size_t i = 0; i < alerts.size(); ++i) {
    created[i] = zone ? inZone(alerts[i].Created, zone) : alerts[i].Created;
    appendInstant(createdTexts, created[i]);
    createdEnds[i] = createdTexts.size();
  }
  // Views into the buffer once it no longer grows.
  std::vector<AlertLabels> labelSets(alerts.size());
  for (size_t i = 0; i < alerts.size(); ++i) {
    const Alert& alert = alerts[i];
    const size_t begin = i == 0 ? 0 : createdEnds[i - 1];
    const std::string_view createdText =
        std::string_view(createdTexts).substr(begin, createdEnds[i] - begin);
    labelSets[i] = {alert.DeviceName, alert.CustomerName, alert.Severity, alert.AlertCategoryID,
                    osTypes[i],       alert.Title,        createdText};
  }
  // Equal labels mean an equal `created` text, hence an equal creation time.
  const std::vector<bool> keep = firstOfEachLabelSet(labelSets);
  size_t sent = 0;
  for (size_t i = 0; i < alerts.size(); ++i) {
    if (!keep[i]) continue;
    // One label set for the alert's two samples: its values are copied once, into one block.
    metrics::LabelSet labels = metrics::mustNewLabelSet(descs.alert, labelSets[i]);
    // An alert without a creation time (the zero instant) has no creation-time sample.
    if (!isZeroInstant(created[i])) {
      sink.send(metrics::mustNewConstMetricWithLabels(descs.created, metrics::ValueType::kGauge,
                                                      unixSecondsOf(created[i]), labels));
    }
    sink.send(metrics::mustNewConstMetricWithLabels(descs.alert, metrics::ValueType::kCounter, 1,
                                                    std::move(labels)));
    ++sent;
  }
  report.published = sent;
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
