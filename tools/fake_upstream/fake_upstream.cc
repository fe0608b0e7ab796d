#include "fake_upstream.h"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>
#include <random>
#include <string_view>

namespace atera::fake {
namespace json = boost::json;
using testserver::RecordedRequest;
using testserver::Response;

namespace {

std::string base64(const std::string& plain) {
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size()));
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

std::string percentDecode(std::string_view in) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      const int hi = hex(in[i + 1]);
      const int lo = hex(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

std::string queryValue(const std::string& query, const std::string& key) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string::npos) end = query.size();
    std::string_view part(query.data() + pos, end - pos);
    size_t eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == key) {
      return percentDecode(part.substr(eq + 1));
    }
    pos = end + 1;
  }
  return {};
}

int64_t toInt(const std::string& s, int64_t fallback) {
  if (s.empty()) return fallback;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  return (end && *end == '\0') ? v : fallback;
}

constexpr std::string_view kAteraAlertsPath = "/api/v3/alerts";
constexpr std::string_view kAgentDocsPath = "/atera-agents/_doc/";

Response jsonReply(int status, std::string body) {
  return testserver::reply(status, std::move(body),
                           {{"Content-Type", "application/json; charset=utf-8"}});
}

std::string agentDocumentJson(const std::string& guid, const json::object& source) {
  json::object doc;
  doc["_index"] = "atera-agents";
  doc["_type"] = "_doc";
  doc["_id"] = guid;
  doc["_version"] = 1;
  doc["_seq_no"] = 0;
  doc["_primary_term"] = 1;
  doc["found"] = true;
  doc["_source"] = source;
  return json::serialize(doc);
}

}  // namespace

std::chrono::milliseconds roleLatency(const FakeOptions& options, std::string_view target) {
  // The role follows the path, whoever answers it (the normal handler or an override).
  if (target.starts_with(kAteraAlertsPath) && options.atera_latency) return *options.atera_latency;
  if (target.starts_with(kAgentDocsPath) && options.es_latency) return *options.es_latency;
  return options.latency;
}

FakeUpstream::FakeUpstream(FakeOptions options) : options_(std::move(options)) {
  basic_credential_ = "Basic " + base64(options_.es_user + ":" + options_.es_password);
  testserver::ServerOptions server_options;
  server_options.tls = options_.tls;
  server_options.threads = options_.threads;
  server_options.port = options_.port;
  server_options.record = options_.record;
  server_ = std::make_unique<testserver::TestServer>(
      [this](const RecordedRequest& r) {
        Response answer = handle(r);
        if (answer.drop_after == Response::Drop::kNone) answer.drop_after = drop_after_.load();
        return answer;
      },
      server_options);
}

void FakeUpstream::setDropAfterAnswers(Response::Drop drop) { drop_after_.store(drop); }

FakeUpstream::~FakeUpstream() { server_.reset(); }

std::string FakeUpstream::baseUrl() const {
  std::string url = server_->url("/");
  url.pop_back();  // no closing slash
  return url;
}

bool FakeUpstream::loadJson(const std::string& text, std::string* error) {
  json::error_code ec;
  json::value doc = json::parse(text, ec);
  if (ec || !doc.is_object()) {
    if (error) *error = ec ? ec.message() : "the data file must hold a JSON object";
    return false;
  }
  std::vector<StoredAlert> alerts;
  std::unordered_map<std::string, std::string> agents;
  if (const json::value* list = doc.as_object().if_contains("alerts"); list && list->is_array()) {
    for (const json::value& a : list->as_array()) {
      int64_t id = 0;
      if (a.is_object()) {
        if (const json::value* v = a.as_object().if_contains("AlertID"); v && v->is_int64()) {
          id = v->as_int64();
        }
      }
      alerts.push_back({id, json::serialize(a)});
    }
  }
  if (const json::value* list = doc.as_object().if_contains("agents"); list && list->is_array()) {
    for (const json::value& a : list->as_array()) {
      if (!a.is_object()) continue;
      const json::value* guid = a.as_object().if_contains("DeviceGuid");
      if (!guid || !guid->is_string()) continue;
      std::string g(guid->as_string());
      agents[g] = agentDocumentJson(g, a.as_object());
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  alerts_ = std::move(alerts);
  indexAlerts();
  agents_ = std::move(agents);
  return true;
}

void FakeUpstream::generate(const GeneratedData& data) {
  static const char* kOsTypes[] = {"Windows", "Windows Server", "Linux", "Mac"};
  static const char* kCategories[] = {"Disk", "Hardware", "Availability", "Performance", "General"};
  static const char* kSeverities[] = {"Information", "Warning", "Critical"};
  std::mt19937 rng(data.seed);
  const size_t devices = std::max<size_t>(data.devices, 1);
  std::vector<std::string> guids;
  std::unordered_map<std::string, std::string> agents;
  for (size_t d = 0; d < devices; ++d) {
    char guid[64];
    std::snprintf(guid, sizeof guid, "%08x-%04x-4%03x-8%03x-%012zx", static_cast<unsigned>(rng()),
                  static_cast<unsigned>(rng() & 0xffff), static_cast<unsigned>(rng() & 0xfff),
                  static_cast<unsigned>(rng() & 0xfff), d);
    guids.emplace_back(guid);
    json::object source;
    source["sf_id"] = "sf-" + std::to_string(d);
    source["AgentID"] = static_cast<int64_t>(100000 + d);
    source["DeviceGuid"] = guid;
    source["CustomerID"] = static_cast<int64_t>(d % 40);
    source["CustomerName"] = "Customer " + std::to_string(d % 40);
    source["MachineName"] = "HOST-" + std::to_string(d);
    source["Online"] = true;
    source["Created"] = "2025-06-01T09:00:00Z";
    source["OSType"] = kOsTypes[d % 4];
    source["IpAddresses"] = json::array{"192.0.2.1"};
    agents[guid] = agentDocumentJson(guid, source);
  }
  const size_t copies =
      static_cast<size_t>(static_cast<double>(data.alerts) * data.duplicate_ratio);
  const size_t originals = data.alerts - copies;
  std::vector<json::object> objects;
  objects.reserve(data.alerts);
  for (size_t i = 0; i < originals; ++i) {
    const size_t d = i % devices;
    json::object a;
    a["AlertID"] = static_cast<int64_t>(1000000 + i);
    a["Code"] = static_cast<int64_t>(i % 97);
    a["Source"] = "Agent";
    a["Title"] = std::string("Alert ") + kCategories[i % 5] + " #" + std::to_string(i % 13);
    a["Severity"] = kSeverities[i % 3];
    // Distinct creation times keep the label sets of distinct alerts apart.
    char created[40];
    std::snprintf(created, sizeof created, "2026-%02zu-%02zuT%02zu:%02zu:%02zuZ", 1 + i % 12,
                  1 + (i / 12) % 28, (i / 336) % 24, (i / 8064) % 60, i % 60);
    a["Created"] = created;
    a["SnoozedEndDate"] = nullptr;
    a["DeviceGuid"] = guids[d];
    a["AdditionalInfo"] = "";
    a["Archived"] = false;
    a["AlertCategoryID"] = kCategories[i % 5];
    a["ArchivedDate"] = nullptr;
    a["TicketID"] = 0;
    a["AlertMessage"] = "Generated alert " + std::to_string(i);
    a["DeviceName"] = "HOST-" + std::to_string(d);
    a["CustomerID"] = static_cast<int64_t>(d % 40);
    a["BusinessNumber"] = "";
    a["CustomerName"] = "Customer " + std::to_string(d % 40);
    a["FolderID"] = 1;
    a["OSType"] = "";
    a["PollingCyclesCount"] = 0;
    objects.push_back(std::move(a));
  }
  for (size_t c = 0; c < copies && originals > 0; ++c) {
    json::object copy = objects[rng() % originals];
    copy["AlertID"] = static_cast<int64_t>(2000000 + c);
    objects.push_back(std::move(copy));
  }
  std::shuffle(objects.begin(), objects.end(), rng);
  std::vector<StoredAlert> alerts;
  alerts.reserve(objects.size());
  for (const json::object& o : objects) {
    alerts.push_back({o.at("AlertID").as_int64(), json::serialize(o)});
  }
  std::lock_guard<std::mutex> lock(mutex_);
  alerts_ = std::move(alerts);
  indexAlerts();
  agents_ = std::move(agents);
}

void FakeUpstream::setOverride(Override override) {
  std::lock_guard<std::mutex> lock(mutex_);
  override_ = std::move(override);
}

std::vector<int64_t> FakeUpstream::deletedIds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return deleted_;
}

size_t FakeUpstream::alertCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return alerts_.size() - gone_;
}

namespace {

int64_t alertIdOf(const std::string& alertJson) {
  json::error_code ec;
  json::value v = json::parse(alertJson, ec);
  if (!ec && v.is_object()) {
    if (const json::value* a = v.as_object().if_contains("AlertID"); a && a->is_int64()) {
      return a->as_int64();
    }
  }
  return 0;
}

}  // namespace

void FakeUpstream::openAlert(size_t position, const std::string& alertJson) {
  const int64_t id = alertIdOf(alertJson);
  std::lock_guard<std::mutex> lock(mutex_);
  dropGoneAlerts();
  position = std::min(position, alerts_.size());
  alerts_.insert(alerts_.begin() + static_cast<std::ptrdiff_t>(position), {id, alertJson});
  indexAlerts();
}

void FakeUpstream::openAlertBefore(int64_t beforeId, const std::string& alertJson) {
  const int64_t id = alertIdOf(alertJson);
  std::lock_guard<std::mutex> lock(mutex_);
  dropGoneAlerts();
  auto at = std::find_if(alerts_.begin(), alerts_.end(),
                         [beforeId](const StoredAlert& a) { return a.id == beforeId; });
  alerts_.insert(at, {id, alertJson});
  indexAlerts();
}

bool FakeUpstream::resolveAlert(int64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  dropGoneAlerts();
  auto at = std::find_if(alerts_.begin(), alerts_.end(),
                         [id](const StoredAlert& a) { return a.id == id; });
  if (at == alerts_.end()) return false;
  alerts_.erase(at);
  indexAlerts();
  return true;
}

void FakeUpstream::setListingDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  listing_delay_ = delay;
}

std::vector<int64_t> FakeUpstream::listedIds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<int64_t> ids;
  for (const StoredAlert& a : alerts_) {
    if (!a.gone) ids.push_back(a.id);
  }
  return ids;
}

std::vector<FakeUpstream::AteraSpan> FakeUpstream::ateraSpans() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return spans_;
}

void FakeUpstream::indexAlerts() {
  positions_.clear();
  gone_ = 0;
  for (size_t i = 0; i < alerts_.size(); ++i) positions_[alerts_[i].id].push_back(i);
}

void FakeUpstream::dropGoneAlerts() {
  if (gone_ == 0) return;
  std::erase_if(alerts_, [](const StoredAlert& a) { return a.gone; });
  indexAlerts();
}

Response FakeUpstream::handle(const RecordedRequest& request) {
  const auto arrived = std::chrono::steady_clock::now();
  Override override;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    override = override_;
  }
  Response response;
  std::optional<Response> replaced = override ? override(request) : std::nullopt;
  if (replaced) {
    response = std::move(*replaced);
  } else {
    const std::string& target = request.target;
    const size_t q = target.find('?');
    const std::string path = target.substr(0, q);
    const std::string query = q == std::string::npos ? "" : target.substr(q + 1);
    static const std::string kAlerts(kAteraAlertsPath);
    static const std::string kDocs(kAgentDocsPath);
    if (path == kAlerts || path.rfind(kAlerts + "/", 0) == 0) {
      if (request.header("X-Api-Key").value_or("") != options_.api_key) {
        response =
            jsonReply(401, R"({"Message":"Authorization has been denied for this request."})");
      } else if (path == kAlerts && request.method == "GET") {
        response = listAlerts(query);
        std::lock_guard<std::mutex> lock(mutex_);
        response.delay += listing_delay_;
      } else if (path != kAlerts && request.method == "DELETE") {
        response = deleteAlert(path.substr(kAlerts.size() + 1));
      } else {
        response =
            jsonReply(405, R"({"Message":"The requested resource does not support this method."})");
      }
    } else if (path.rfind(kDocs, 0) == 0 && request.method == "GET") {
      if (request.header("Authorization").value_or("") != basic_credential_) {
        response = jsonReply(
            401,
            R"({"error":{"type":"security_exception","reason":"unable to authenticate user"},"status":401})");
      } else {
        response = agentDocument(percentDecode(path.substr(kDocs.size())));
      }
    } else {
      response = testserver::reply(404, "<html><body>Not Found</body></html>",
                                   {{"Content-Type", "text/html"}});
    }
  }
  const std::chrono::milliseconds latency = roleLatency(options_, request.target);
  if (latency.count() > 0) response.delay += latency;
  if (options_.record && request.target.starts_with(kAteraAlertsPath)) {
    std::lock_guard<std::mutex> lock(mutex_);
    spans_.push_back({request.method, arrived, std::chrono::steady_clock::now() + response.delay});
  }
  return response;
}

Response FakeUpstream::listAlerts(const std::string& query) {
  const int64_t asked = toInt(queryValue(query, "itemsInPage"), 50);
  const int64_t size = std::clamp<int64_t>(asked, 1, static_cast<int64_t>(options_.max_page_size));
  const int64_t page = std::max<int64_t>(toInt(queryValue(query, "page"), 1), 1);
  const bool open = queryValue(query, "alertStatus") == "Open";
  std::string body = "{\"items\":[";
  int64_t total = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropGoneAlerts();
    total = open ? static_cast<int64_t>(alerts_.size()) : 0;
    const int64_t first = (page - 1) * size;
    for (int64_t i = first; i < std::min(total, first + size); ++i) {
      if (i != first) body.push_back(',');
      body.append(alerts_[static_cast<size_t>(i)].json);
    }
  }
  const int64_t pages = (total + size - 1) / size;
  body.append("],\"totalItemCount\":").append(std::to_string(total));
  body.append(",\"page\":").append(std::to_string(page));
  body.append(",\"itemsInPage\":").append(std::to_string(size));
  body.append(",\"totalPages\":").append(std::to_string(pages));
  body.append(",\"prevLink\":\"\",\"nextLink\":\"\"}");
  return jsonReply(200, std::move(body));
}

Response FakeUpstream::deleteAlert(const std::string& id) {
  const int64_t wanted = toInt(id, -1);
  std::lock_guard<std::mutex> lock(mutex_);
  // The first alert of that id still listed, as an erase from the list would take.
  StoredAlert* found = nullptr;
  if (auto at = positions_.find(wanted); at != positions_.end() && !id.empty()) {
    for (size_t i : at->second) {
      if (!alerts_[i].gone) {
        found = &alerts_[i];
        break;
      }
    }
  }
  if (found == nullptr) {
    return jsonReply(404, R"({"Message":"Alert not found"})");
  }
  found->gone = true;
  ++gone_;
  deleted_.push_back(wanted);
  return testserver::reply(200, "");
}

Response FakeUpstream::agentDocument(const std::string& guid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = agents_.find(guid);
  if (it == agents_.end()) {
    json::object doc;
    doc["_index"] = "atera-agents";
    doc["_type"] = "_doc";
    doc["_id"] = guid;
    doc["found"] = false;
    return jsonReply(404, json::serialize(doc));
  }
  return jsonReply(200, it->second);
}

}  // namespace atera::fake
