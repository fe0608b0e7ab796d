// scrape_bench: the cost of whole scrapes of the real exporter against the in-process fake
// upstream, per scenario. A plain program rather than a Google Benchmark: every figure comes
// from another process (the exporter) and from the fake's counters, not from a timed loop here.
//
//   scrape_bench [--scenario small|large|latency|tls|concurrent|50k|real|serve|abandon|all]
//                [--scrapes K] [--alerts N] [--latency-ms L] [--exporter PATH] [--compare PATH_B]
//                [--quick]
//
// With --compare, each scenario (but serve) runs both exporters against one fake, one scrape of
// each in turn (A B A B ..., K each), and prints per-figure medians of both and their ratio
// A/B from that one run: on a shared, noisy machine only such a ratio compares two builds.
//
// Per scrape it prints: wall time, the floor ((pages + 2) x latency) and the ratio to it, the
// exporter's CPU time (utime + stime from /proc/<pid>/stat), its peak RSS (VmHWM), the most
// threads seen (sampled every 2 ms), and the upstream requests, DELETEs, new connections, the
// connections that carried Atera requests and full TLS handshakes counted by the fake. The
// exporter may send its DELETEs after the answer: a scrape's figures but the wall time are read
// once the fake has been left idle (no connection open, no request for a while), and `drain_s`
// says how long after the answer that happened. The fake's data is generated again before every
// scrape, since a scrape deletes the duplicates it finds. The exporters run with
// ATERA_REQUESTS_PER_MINUTE=0: the budget is made for Prometheus's pace, and a benchmark's scrapes
// follow one another far faster.
//
// The real scenario (by name only, or short with --quick) stands for a deployment: Atera 150 ms
// away and Elasticsearch 5 ms away, both over TLS and under different host names, so the
// client's per-host bounds apply to each apart.
//
// The abandon scenario (by name only) sends 30 scrapes at once against a slow upstream, drops
// their connections after half a second as a Prometheus at its scrape timeout would, and prints
// the exporter's threads and descriptors before, at their peak and afterwards, how many passes
// and upstream requests the dropped scrapes caused, and when everything was given back (for
// each exporter, with --compare).
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "fake_upstream.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Scenario {
  std::string name;
  size_t alerts = 10000;
  int latency_ms = 1;  // Atera's, and Elasticsearch's unless es_latency_ms is set
  bool tls = false;
  int parallel = 1;  // scrapes at once
  int es_latency_ms = -1;
  bool two_hosts = false;     // Atera as "localhost", Elasticsearch as "127.0.0.1"
  bool by_name_only = false;  // left out of "all"
};

struct Options {
  std::string scenario = "all";
  int scrapes = 5;
  long alerts = -1;
  int latency_ms = -1;
  std::string exporter = ATERA_EXPORTER_PATH;
  std::string compare;  // a second exporter: scrape both in turn (A B A B ...) and print A/B
  bool quick = false;
  int serve_seconds = 5;
};

// ---- /proc readers --------------------------------------------------------------------------

double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // Fields after the command: state is field 3, utime 14, stime 15.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long statusField(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t n = std::strlen(name);
  while (std::getline(in, line)) {
    if (line.compare(0, n, name) == 0 && line.size() > n && line[n] == ':') {
      return std::atol(line.c_str() + n + 1);
    }
  }
  return -1;
}

// ---- the exporter process -------------------------------------------------------------------

class Exporter {
 public:
  Exporter(const std::string& path, const std::string& ateraUrl, const std::string& esUrl,
           const std::string& caFile) {
    static int made = 0;  // two exporters may run at once (--compare)
    dir_ = fs::temp_directory_path() /
           ("scrape-bench-" + std::to_string(getpid()) + "-" + std::to_string(++made));
    fs::create_directories(dir_);  // no .env in it
    port_ = freePort();
    std::vector<std::string> env = {"PORT=" + std::to_string(port_),
                                    "ATERA_URL=" + ateraUrl,
                                    "ELASTICSEARCH_URL=" + esUrl,
                                    "ATERA_KEY=demo-atera-key",
                                    "ELASTICSEARCH_USER=demo-user",
                                    "ELASTICSEARCH_PASSWORD=demo-password",
                                    "TIME_ZONE=UTC",
                                    "ATERA_REQUESTS_PER_MINUTE=0"};
    if (!caFile.empty()) env.push_back("SSL_CERT_FILE=" + caFile);
    // Passed on for runs that try another page concurrency; a build without it ignores it.
    if (const char* pages = std::getenv("LISTING_CONCURRENCY"); pages != nullptr) {
      env.push_back(std::string("LISTING_CONCURRENCY=") + pages);
    }
    const std::string log = (dir_ / "exporter.log").string();
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(127);
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
      execve(path.c_str(), argv, envp.data());
      _exit(127);
    }
    // Ready once the port answers; bounded to 10 s.
    for (int i = 0; i < 1000 && !answers(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Exporter() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 300 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  pid_t pid() const { return pid_; }
  std::string metricsUrl() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/metrics";
  }
  bool alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  static unsigned short freePort() {
    atera::testserver::TestServer probe([](const auto&) { return atera::testserver::reply(200); });
    return probe.port();  // freed when the probe stops; a tiny race we accept in a benchmark
  }
  bool answers() const {
    CURL* c = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 500L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    CURLcode rc = curl_easy_perform(c);
    curl_easy_cleanup(c);
    return rc == CURLE_OK;
  }

  fs::path dir_;
  unsigned short port_ = 0;
  pid_t pid_ = -1;
};

size_t toString(char* data, size_t size, size_t n, void* userp) {
  static_cast<std::string*>(userp)->append(data, size * n);
  return size * n;
}

// One scrape the way a Prometheus server asks for it (text format, gzip); returns the status.
long scrape(const std::string& url, size_t* bytes, size_t* samples) {
  CURL* c = curl_easy_init();
  std::string body;
  curl_slist* headers =
      curl_slist_append(nullptr, "Accept: text/plain;version=0.0.4;q=1,*/*;q=0.1");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 300L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, toString);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  *bytes = body.size();
  *samples = 0;
  for (size_t pos = 0; (pos = body.find("\natera_alert{", pos)) != std::string::npos; ++pos)
    ++*samples;
  return status;
}

// Samples the exporter's thread count every 2 ms while alive.
class ThreadSampler {
 public:
  explicit ThreadSampler(pid_t pid) : pid_(pid), worker_([this] { run(); }) {}
  ~ThreadSampler() { stop(); }
  long stop() {
    stop_ = true;
    if (worker_.joinable()) worker_.join();
    return max_;
  }

 private:
  void run() {
    while (!stop_) {
      max_ = std::max(max_, statusField(pid_, "Threads"));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  pid_t pid_;
  std::atomic<bool> stop_{false};
  long max_ = 0;
  std::thread worker_;
};

// ---- the fake upstream of a scenario ---------------------------------------------------------

std::string withoutSlash(std::string url) {
  url.pop_back();
  return url;
}

// One fake for Atera and Elasticsearch, and what it counts of each scrape.
class Upstream {
 public:
  explicit Upstream(const Scenario& s) : two_hosts_(s.two_hosts), fake_(options(s)) {
    quiet_ = std::chrono::milliseconds(2 * std::max(s.latency_ms, s.es_latency_ms) + 300);
    data_.alerts = s.alerts;
    fake_.setOverride([this](const atera::testserver::RecordedRequest& r) {
      ++requests_;
      if (r.target.starts_with("/atera-agents/")) ++lookups_;
      if (r.target.starts_with("/api/v3/alerts")) {
        if (r.method == "DELETE") ++deletes_;
        std::lock_guard<std::mutex> lock(mutex_);
        atera_connections_.insert(r.connection_id);
      }
      return std::optional<atera::testserver::Response>();
    });
    if (s.tls) {
      ca_file_ =
          (fs::temp_directory_path() / ("scrape-bench-ca-" + std::to_string(getpid()) + ".pem"))
              .string();
      atera::testserver::TestCertificates::get().writeCa(ca_file_);
    }
  }
  ~Upstream() {
    if (!ca_file_.empty()) fs::remove(ca_file_);
  }
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  std::string ateraUrl() {
    return two_hosts_ ? withoutSlash(fake_.server().url("/", "localhost")) : fake_.baseUrl();
  }
  std::string esUrl() const { return fake_.baseUrl(); }
  const std::string& caFile() const { return ca_file_; }

  // Fresh data and zeroed counts, before a scrape.
  void reset() {
    fake_.generate(data_);
    requests_ = 0;
    lookups_ = 0;
    deletes_ = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      atera_connections_.clear();
    }
    fake_.server().clear();
  }

  // Waits (at most 300 s) until no connection is open and no request has come for a while, and
  // returns the seconds from `answered` to the moment the fake was last left idle.
  double waitIdle(Clock::time_point answered) {
    const auto deadline = Clock::now() + std::chrono::seconds(300);
    uint64_t seen = requests_.load();
    std::optional<Clock::time_point> idleSince;
    while (Clock::now() < deadline) {
      const uint64_t now = requests_.load();
      const bool idle = fake_.server().openConnections() == 0 && now == seen;
      seen = now;
      if (!idle) {
        idleSince.reset();
      } else if (!idleSince) {
        idleSince = Clock::now();
      } else if (Clock::now() - *idleSince >= quiet_) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const Clock::time_point end = idleSince.value_or(Clock::now());
    return std::max(0.0, std::chrono::duration<double>(end - answered).count());
  }

  uint64_t requests() const { return requests_; }
  uint64_t lookups() const { return lookups_; }
  uint64_t deletes() const { return deletes_; }
  uint64_t ateraConnections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return atera_connections_.size();
  }
  uint64_t connections() { return fake_.server().connectionsAccepted(); }
  uint64_t fullHandshakes() { return fake_.server().fullHandshakes(); }

 private:
  static atera::fake::FakeOptions options(const Scenario& s) {
    atera::fake::FakeOptions fo;
    fo.latency = std::chrono::milliseconds(s.latency_ms);
    if (s.es_latency_ms >= 0) fo.es_latency = std::chrono::milliseconds(s.es_latency_ms);
    fo.tls = s.tls;
    fo.record = false;
    return fo;
  }

  const bool two_hosts_;
  std::chrono::milliseconds quiet_{300};
  atera::fake::GeneratedData data_;
  std::string ca_file_;
  std::atomic<uint64_t> requests_{0}, lookups_{0}, deletes_{0};
  mutable std::mutex mutex_;  // guards atera_connections_
  std::unordered_set<uint64_t> atera_connections_;
  // Last, so that it stops answering (and calling the override) before the counts go.
  atera::fake::FakeUpstream fake_;
};

std::string describe(const Scenario& s) {
  std::string text = std::to_string(s.alerts) + " alerts, ";
  if (s.es_latency_ms >= 0) {
    text += "Atera " + std::to_string(s.latency_ms) + " ms and Elasticsearch " +
            std::to_string(s.es_latency_ms) + " ms away";
  } else {
    text += std::to_string(s.latency_ms) + " ms latency";
  }
  if (s.tls) text += ", TLS";
  if (s.two_hosts) text += ", two host names";
  if (s.parallel > 1) text += ", two at once";
  return text;
}

// ---- one exporter ---------------------------------------------------------------------------

struct Figures {
  double wall = 0, floor = 0, cpu = 0, drain = 0;
  long hwm_kb = 0, threads = 0;
  uint64_t requests = 0, deletes = 0, connections = 0, atera_connections = 0, full_tls = 0;
  long status = 0;
  size_t samples = 0;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Summary {
  double wall = 0, cpu = 0, ratio = 0, hwm_mb = 0, threads = 0, full_per_10 = 0, atera_conns = 0;
  bool ok = true;
};

Summary runScenario(const Options& o, const Scenario& s) {
  Upstream upstream(s);
  Exporter exporter(o.exporter, upstream.ateraUrl(), upstream.esUrl(), upstream.caFile());
  Summary sum;
  if (!exporter.alive()) {
    std::printf("%s: the exporter did not start\n", s.name.c_str());
    sum.ok = false;
    return sum;
  }
  const size_t pages = std::max<size_t>(1, (s.alerts + 49) / 50);
  const double floor = static_cast<double>(pages + 2) * s.latency_ms / 1000.0;
  std::printf("== %s: %s, %d scrape(s)\n", s.name.c_str(), describe(s).c_str(), o.scrapes);
  std::printf("%-4s %8s %8s %6s %8s %8s %8s %7s %8s %7s %6s %6s %7s %7s\n", "#", "wall_s",
              "floor_s", "ratio", "drain_s", "cpu_s", "hwm_MB", "threads", "requests", "deletes",
              "conns", "atera", "fullTLS", "samples");
  std::vector<double> walls, cpus, ratios, hwms, threads, fulls, ateraConns;
  for (int k = 0; k < o.scrapes; ++k) {
    upstream.reset();
    const double cpu0 = cpuSeconds(exporter.pid());
    ThreadSampler sampler(exporter.pid());
    std::vector<Figures> each(static_cast<size_t>(s.parallel));
    std::vector<std::thread> clients;
    const auto t0 = Clock::now();
    for (int p = 0; p < s.parallel; ++p) {
      clients.emplace_back([&, p] {
        Figures& f = each[static_cast<size_t>(p)];
        size_t bytes = 0;
        f.status = scrape(exporter.metricsUrl(), &bytes, &f.samples);
        f.wall = std::chrono::duration<double>(Clock::now() - t0).count();
      });
    }
    for (auto& t : clients) t.join();
    const auto answered = Clock::now();
    const double drain = upstream.waitIdle(answered);
    const long maxThreads = sampler.stop();
    const double cpu = cpuSeconds(exporter.pid()) - cpu0;
    const long hwm = statusField(exporter.pid(), "VmHWM");
    for (Figures& f : each) {
      f.floor = floor;
      f.drain = drain;
      f.cpu = cpu;
      f.hwm_kb = hwm;
      f.threads = maxThreads;
      f.requests = upstream.requests();
      f.deletes = upstream.deletes();
      f.connections = upstream.connections();
      f.atera_connections = upstream.ateraConnections();
      f.full_tls = upstream.fullHandshakes();
      const double ratio = floor > 0 ? f.wall / floor : 0;
      std::printf(
          "%-4d %8.3f %8.3f %6.2f %8.3f %8.3f %8.1f %7ld %8llu %7llu %6llu %6llu %7llu %7zu%s\n",
          k + 1, f.wall, f.floor, ratio, f.drain, f.cpu, f.hwm_kb / 1024.0, f.threads,
          static_cast<unsigned long long>(f.requests), static_cast<unsigned long long>(f.deletes),
          static_cast<unsigned long long>(f.connections),
          static_cast<unsigned long long>(f.atera_connections),
          static_cast<unsigned long long>(f.full_tls), f.samples,
          f.status == 200 ? "" : "  (status not 200)");
      if (f.status != 200) sum.ok = false;
      walls.push_back(f.wall);
      ratios.push_back(ratio);
      // After the first scrape: TLS sessions can be resumed only once one was made.
      if (k > 0 && f.requests > 0)
        fulls.push_back(10.0 * static_cast<double>(f.full_tls) / static_cast<double>(f.requests));
    }
    cpus.push_back(cpu);
    hwms.push_back(hwm / 1024.0);
    threads.push_back(static_cast<double>(maxThreads));
    ateraConns.push_back(static_cast<double>(upstream.ateraConnections()));
  }
  sum.wall = median(walls);
  sum.cpu = median(cpus);
  sum.ratio = median(ratios);
  sum.hwm_mb = *std::max_element(hwms.begin(), hwms.end());
  sum.threads = *std::max_element(threads.begin(), threads.end());
  sum.full_per_10 = median(fulls);
  sum.atera_conns = median(ateraConns);
  std::printf(
      "median %s: wall %.3f s, ratio to floor %.2f, cpu %.3f s per scrape, peak RSS %.1f MB, "
      "max threads %.0f, Atera connections per scrape %.0f, full TLS handshakes per 10 requests "
      "after the first scrape %.2f\n\n",
      s.name.c_str(), sum.wall, sum.ratio, sum.cpu, sum.hwm_mb, sum.threads, sum.atera_conns,
      sum.full_per_10);
  return sum;
}

// ---- A/B: two exporters in turn against one fake ---------------------------------------------

struct Sample {
  double wall = 0, drain = 0, cpu = 0, hwm_mb = 0, threads = 0, requests = 0, lookups = 0,
         deletes = 0, conns = 0, atera_conns = 0, full_tls = 0, samples = 0;
};

bool runCompare(const Options& o, const Scenario& s) {
  Upstream upstream(s);
  Exporter a(o.exporter, upstream.ateraUrl(), upstream.esUrl(), upstream.caFile());
  Exporter b(o.compare, upstream.ateraUrl(), upstream.esUrl(), upstream.caFile());
  if (!a.alive() || !b.alive()) {
    std::printf("%s: an exporter did not start\n", s.name.c_str());
    return false;
  }
  std::printf("== A/B %s: %s, %d scrape(s) each, in turn\n   A = %s\n   B = %s\n", s.name.c_str(),
              describe(s).c_str(), o.scrapes, o.exporter.c_str(), o.compare.c_str());
  std::printf("%-4s %2s %8s %8s %8s %8s %7s %8s %8s %7s %6s %6s %7s %7s\n", "#", "", "wall_s",
              "drain_s", "cpu_s", "hwm_MB", "threads", "requests", "lookups", "deletes", "conns",
              "atera", "fullTLS", "samples");
  std::vector<Sample> of[2];
  bool ok = true;
  for (int k = 0; k < o.scrapes; ++k) {
    for (int which = 0; which < 2; ++which) {
      Exporter& e = which == 0 ? a : b;
      upstream.reset();
      const double cpu0 = cpuSeconds(e.pid());
      ThreadSampler sampler(e.pid());
      size_t bytes = 0, samples = 0;
      auto t0 = Clock::now();
      const long status = scrape(e.metricsUrl(), &bytes, &samples);
      const auto answered = Clock::now();
      Sample x;
      x.wall = std::chrono::duration<double>(answered - t0).count();
      x.drain = upstream.waitIdle(answered);
      x.threads = static_cast<double>(sampler.stop());
      x.cpu = cpuSeconds(e.pid()) - cpu0;
      x.hwm_mb = statusField(e.pid(), "VmHWM") / 1024.0;
      x.requests = static_cast<double>(upstream.requests());
      x.lookups = static_cast<double>(upstream.lookups());
      x.deletes = static_cast<double>(upstream.deletes());
      x.conns = static_cast<double>(upstream.connections());
      x.atera_conns = static_cast<double>(upstream.ateraConnections());
      x.full_tls = static_cast<double>(upstream.fullHandshakes());
      x.samples = static_cast<double>(samples);
      std::printf(
          "%-4d %2s %8.3f %8.3f %8.3f %8.1f %7.0f %8.0f %8.0f %7.0f %6.0f %6.0f %7.0f %7.0f%s\n",
          k + 1, which == 0 ? "A" : "B", x.wall, x.drain, x.cpu, x.hwm_mb, x.threads, x.requests,
          x.lookups, x.deletes, x.conns, x.atera_conns, x.full_tls, x.samples,
          status == 200 ? "" : "  (status not 200)");
      if (status != 200) ok = false;
      of[which].push_back(x);
    }
  }
  struct Row {
    const char* name;
    double Sample::*field;
    bool peak;  // the largest rather than the median
  };
  const Row rows[] = {
      {"wall_s", &Sample::wall, false},       {"drain_s", &Sample::drain, false},
      {"cpu_s", &Sample::cpu, false},         {"peak_RSS_MB", &Sample::hwm_mb, true},
      {"threads", &Sample::threads, true},    {"requests", &Sample::requests, false},
      {"lookups", &Sample::lookups, false},   {"deletes", &Sample::deletes, false},
      {"connections", &Sample::conns, false}, {"atera_conns", &Sample::atera_conns, false},
      {"full_TLS", &Sample::full_tls, false}, {"samples", &Sample::samples, false}};
  std::printf("%-12s %10s %10s %8s\n", "median", "A", "B", "A/B");
  for (const Row& r : rows) {
    double v[2];
    for (int which = 0; which < 2; ++which) {
      std::vector<double> xs;
      for (const Sample& x : of[which]) xs.push_back(x.*r.field);
      v[which] = r.peak ? *std::max_element(xs.begin(), xs.end()) : median(xs);
    }
    // A ratio to nothing means nothing (drain_s of a build that deletes before answering).
    if (v[1] > 0) {
      std::printf("%-12s %10.3f %10.3f %8.2f\n", r.name, v[0], v[1], v[0] / v[1]);
    } else {
      std::printf("%-12s %10.3f %10.3f %8s\n", r.name, v[0], v[1], "-");
    }
  }
  std::printf("\n");
  return ok;
}

bool runServe(const Options& o) {
  atera::fake::FakeOptions fo;
  fo.record = false;
  atera::fake::FakeUpstream fake(fo);  // no alerts
  Exporter exporter(o.exporter, fake.baseUrl(), fake.baseUrl(), "");
  if (!exporter.alive()) {
    std::printf("serve: the exporter did not start\n");
    return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long idleKb = statusField(exporter.pid(), "VmRSS");
  std::printf("== serve: no alerts, wrk with 8 connections for %d s\n", o.serve_seconds);
  std::printf("idle RSS after start: %.1f MB\n", idleKb / 1024.0);
  const double cpu0 = cpuSeconds(exporter.pid());
  ThreadSampler sampler(exporter.pid());
  const std::string cmd =
      "wrk -t2 -c8 -d" + std::to_string(o.serve_seconds) + "s " + exporter.metricsUrl() + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    std::printf("serve: cannot run wrk\n");
    return false;
  }
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  const int rc = pclose(p);
  const long maxThreads = sampler.stop();
  const double cpu = cpuSeconds(exporter.pid()) - cpu0;
  double rps = 0;
  long total = 0;
  if (size_t at = out.find("Requests/sec:"); at != std::string::npos)
    rps = std::atof(out.c_str() + at + 13);
  if (size_t at = out.find(" requests in "); at != std::string::npos) {
    size_t start = out.rfind('\n', at);
    total = std::atol(out.c_str() + (start == std::string::npos ? 0 : start + 1));
  }
  std::printf("%s", out.c_str());
  std::printf(
      "median serve: %.0f requests/s with 8 clients, exporter cpu %.1f us per request, "
      "max threads %ld, idle RSS %.1f MB, peak RSS %.1f MB\n\n",
      rps, total > 0 ? cpu * 1e6 / static_cast<double>(total) : 0.0, maxThreads, idleKb / 1024.0,
      statusField(exporter.pid(), "VmHWM") / 1024.0);
  return rc == 0 && rps > 0;
}

// ---- scrapes abandoned by their client ------------------------------------------------------

long openFds(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

// A connection that sends one scrape request and is closed, unanswered, when destroyed.
class DroppedScrape {
 public:
  explicit DroppedScrape(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const std::string req = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    sent_ = ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  }
  ~DroppedScrape() {
    if (fd_ >= 0) ::close(fd_);
  }
  DroppedScrape(const DroppedScrape&) = delete;
  DroppedScrape& operator=(const DroppedScrape&) = delete;
  bool sent() const { return sent_; }

 private:
  int fd_;
  bool sent_ = false;
};

bool runAbandonOne(const std::string& label, const std::string& path, int latencyMs,
                   size_t alerts) {
  constexpr int kDropped = 30;
  atera::fake::FakeOptions fo;
  fo.latency = std::chrono::milliseconds(latencyMs);
  fo.record = false;
  atera::fake::FakeUpstream fake(fo);
  std::atomic<uint64_t> requests{0}, listings{0};
  fake.setOverride([&](const atera::testserver::RecordedRequest& r) {
    ++requests;
    if (r.method == "GET" && r.target.starts_with("/api/v3/alerts?") &&
        r.target.find("page=") == std::string::npos) {
      ++listings;  // the first page: one per pass
    }
    return std::optional<atera::testserver::Response>();
  });
  atera::fake::GeneratedData data;
  data.alerts = alerts;
  data.devices = std::max<size_t>(1, alerts / 5);
  fake.generate(data);
  Exporter e(path, fake.baseUrl(), fake.baseUrl(), "");
  if (!e.alive()) {
    std::printf("%s: the exporter did not start\n", label.c_str());
    return false;
  }
  const unsigned short port = static_cast<unsigned short>(
      std::atoi(e.metricsUrl().c_str() + std::strlen("http://127.0.0.1:")));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the readiness probe's close
  const long threads0 = statusField(e.pid(), "Threads"), fds0 = openFds(e.pid());
  long peakThreads = threads0, peakFds = fds0;
  auto sample = [&] {
    const long t = statusField(e.pid(), "Threads"), f = openFds(e.pid());
    peakThreads = std::max(peakThreads, t);
    peakFds = std::max(peakFds, f);
    return t == threads0 && f == fds0 && fake.server().openConnections() == 0;
  };
  const auto t0 = Clock::now();
  bool allSent = true;
  {
    std::vector<std::unique_ptr<DroppedScrape>> scrapes;
    for (int i = 0; i < kDropped; ++i) {
      scrapes.push_back(std::make_unique<DroppedScrape>(port));
      allSent = allSent && scrapes.back()->sent();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    sample();
  }
  // Back when threads, descriptors and upstream connections are all as before, for a second.
  double backAfter = -1;
  int steady = 0;
  while (Clock::now() - t0 < std::chrono::seconds(180)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!sample()) {
      steady = 0;
      backAfter = -1;
      continue;
    }
    if (steady++ == 0) backAfter = std::chrono::duration<double>(Clock::now() - t0).count();
    if (steady >= 10) break;
  }
  std::printf("%-2s %9ld %7ld %9ld %7ld %7llu %9llu %12.1f%s\n", label.c_str(), threads0, fds0,
              peakThreads, peakFds, static_cast<unsigned long long>(listings.load()),
              static_cast<unsigned long long>(requests.load()), backAfter,
              allSent ? "" : "  (some scrapes were not sent)");
  return allSent && backAfter >= 0;
}

bool runAbandon(const Options& o) {
  const int latencyMs = o.latency_ms >= 0 ? o.latency_ms : 1000;
  const size_t alerts = o.alerts >= 0 ? static_cast<size_t>(o.alerts) : 50;
  std::printf(
      "== abandon: 30 scrapes at once, dropped after 0.5 s; %zu alerts, %d ms latency\n"
      "   A = %s%s%s\n",
      alerts, latencyMs, o.exporter.c_str(),
      o.compare.empty() ? "" : "\n   B = ", o.compare.c_str());
  std::printf("%-2s %9s %7s %9s %7s %7s %9s %12s\n", "", "threads0", "fds0", "threads^", "fds^",
              "passes", "requests", "back_after_s");
  bool ok = runAbandonOne("A", o.exporter, latencyMs, alerts);
  if (!o.compare.empty()) ok = runAbandonOne("B", o.compare, latencyMs, alerts) && ok;
  std::printf("\n");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--scenario")
      o.scenario = next();
    else if (a == "--scrapes")
      o.scrapes = std::max(1, std::atoi(next().c_str()));
    else if (a == "--alerts")
      o.alerts = std::atol(next().c_str());
    else if (a == "--latency-ms")
      o.latency_ms = std::atoi(next().c_str());
    else if (a == "--exporter")
      o.exporter = next();
    else if (a == "--compare")
      o.compare = next();
    else if (a == "--serve-seconds")
      o.serve_seconds = std::max(1, std::atoi(next().c_str()));
    else if (a == "--quick")
      o.quick = true;
    else {
      std::fprintf(
          stderr,
          "usage: scrape_bench [--scenario small|large|latency|tls|concurrent|50k|real|serve|\n"
          "                                abandon|all]\n"
          "                    [--scrapes K] [--alerts N] [--latency-ms L]\n"
          "                    [--exporter PATH] [--compare PATH_B] [--serve-seconds S]\n"
          "                    [--quick]\n");
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::vector<Scenario> all = {{"small", 50, 0, false, 1},
                               {"large", 10000, 1, false, 1},
                               {"latency", 2000, 20, false, 1},
                               {"tls-plain", 2000, 1, false, 1},
                               {"tls", 2000, 1, true, 1},
                               {"concurrent", 10000, 1, false, 2},
                               {"50k", 50000, 1, false, 1, -1, false, true},
                               {"real", 10000, 150, true, 1, 5, true, true}};
  if (o.quick) {
    // The ctest mode: every path once, on small data, within seconds.
    all = {{"small", 50, 0, false, 1},
           {"latency", 300, 5, false, 1},
           {"tls", 300, 1, true, 1},
           {"real", 300, 150, true, 1, 5, true, false}};
    o.scrapes = 2;
    o.serve_seconds = 1;
  }
  if (o.scenario == "abandon") {
    const bool ok = runAbandon(o);
    curl_global_cleanup();
    return ok ? 0 : 1;
  }
  bool ok = true;
  double largeWall = 0, plainCpu = 0;
  for (Scenario s : all) {
    const bool wanted = (o.scenario == "all" && !s.by_name_only) || o.scenario == s.name ||
                        (o.scenario == "tls" && s.name == "tls-plain") ||
                        (o.scenario == "concurrent" && s.name == "large");
    if (!wanted) continue;
    if (o.alerts >= 0) s.alerts = static_cast<size_t>(o.alerts);
    if (o.latency_ms >= 0) s.latency_ms = o.latency_ms;
    if (!o.compare.empty()) {
      ok = runCompare(o, s) && ok;
      continue;
    }
    Summary sum = runScenario(o, s);
    ok = ok && sum.ok;
    if (s.name == "large") largeWall = sum.wall;
    if (s.name == "tls-plain") plainCpu = sum.cpu;
    if (s.name == "tls" && plainCpu > 0) {
      std::printf("tls: cpu %.2fx that of the same scrape over plain HTTP\n\n", sum.cpu / plainCpu);
    }
    if (s.name == "concurrent" && largeWall > 0) {
      std::printf("concurrent: each scrape %.2fx the single-scrape wall time\n\n",
                  sum.wall / largeWall);
    }
  }
  if (o.compare.empty() && (o.scenario == "all" || o.scenario == "serve")) ok = runServe(o) && ok;
  curl_global_cleanup();
  return ok ? 0 : 1;
}
