// join_bench: how many scrapes a few Prometheus-like clients get answered in a fixed time when the
// upstream's answers are sometimes 2 s slow or faulty, for three ways of serving the metrics path
// in this build. Everything runs in this process (the fake upstream, the exporter's server,
// router, collector and client, and the scraping clients), so the variants differ in their
// wiring only:
//   join      3 workers; a scrape that finds a pass running joins it without holding a worker
//             (the exporter's own wiring)
//   per-task  a worker per client (64); each scrape waits for its pass on its own worker
//   blocking  3 workers; each scrape waits for its pass on its worker, the others queue
//   join-wide the exporter's wiring with 64 workers: what the three workers cost a joined scrape
//
//   join_bench [--seconds S] [--clients N] [--variant join|per-task|blocking|join-wide|all]
//
// The variants run one after another, each against its own fake upstream. It prints, per
// variant: scrapes answered (200 or 500) within the time, of which 500, scrapes not answered,
// passes run, and the median and largest scrape time. It checks nothing but that every variant
// answered; the figures are for comparing.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alerts/collection_pass.h"
#include "alerts/collector.h"
#include "base/settings.h"
#include "base/zone.h"
#include "fake_settings.h"
#include "fake_upstream.h"
#include "metrics/handler.h"
#include "metrics/registry.h"
#include "service/http_server.h"
#include "service/metrics_route.h"
#include "service/router.h"
#include "service/worker_pool.h"
#include "upstream/http_client.h"
#include "upstream/request_counts.h"
#include "upstream_faults.h"

namespace {

using Clock = std::chrono::steady_clock;
using atera::bench::scrapeOnce;
using atera::testserver::RecordedRequest;

struct Figures {
  int answered = 0, errors = 0, unanswered = 0;
  uint64_t passes = 0;
  double medianMs = 0, maxMs = 0;
};

Figures runVariant(const std::string& variant, int clients, std::chrono::seconds duration) {
  atera::fake::FakeOptions fo;
  fo.record = false;
  atera::fake::FakeUpstream fake(fo);
  atera::fake::GeneratedData data;
  data.alerts = 60;
  data.devices = 12;
  data.duplicate_ratio = 0;  // a pass deletes nothing, so every pass sees the same data
  fake.generate(data);
  atera::bench::UpstreamFaults faults;
  fake.setOverride([&faults](const RecordedRequest& r) { return faults.answer(r); });

  const atera::Settings settings = atera::testing::settingsFor(fake);

  atera::metrics::Registry registry;
  atera::RequestCounts counts;
  atera::HttpClientOptions clientOptions = atera::HttpClientOptions::fromEnvironment();
  clientOptions.counts = &counts;
  atera::HttpClient client(clientOptions);
  atera::DeleteQueue deletes(client, settings.AteraAPIURL, settings.AteraAPIKEY, nullptr);
  const atera::AlertDescs descs = atera::newAlertDescs();
  atera::SharedPass passes(
      atera::collectionPasses(client, settings, atera::ZoneLoader::fromEnvironment(), descs,
                              atera::PassUpstreams{nullptr, deletes}),
      std::chrono::seconds(0));
  auto collector = std::make_shared<atera::ateraCollector>(descs, counts, nullptr, &deletes);
  registry.mustRegister(collector);
  auto exposition = atera::metrics::newExpositionHandler(registry);

  atera::WorkerPool workers(variant == "per-task" || variant == "join-wide" ? 64 : 3);
  atera::Router router;
  if (variant.starts_with("join")) {
    router.handleAsync("/metrics", atera::newMetricsRoute(collector, passes, exposition, workers),
                       false);
  } else {
    // Each scrape obtains its pass and waits for it on its worker.
    router.handle(
        "/metrics",
        [&](const atera::HttpRequest& r) {
          auto joined = std::make_shared<std::promise<atera::PassShare>>();
          std::future<atera::PassShare> ended = joined->get_future();
          std::optional<atera::PassShare> now = passes.obtainOrJoin(
              [joined](atera::PassShare share) { joined->set_value(std::move(share)); });
          atera::PassSamples shown(*collector, passes, now ? std::move(*now) : ended.get());
          atera::metrics::Collector* const extra[] = {&shown};
          return exposition->serve(r, extra);
        },
        true);
  }
  // The router is the server's handler, as in the exporter without a web configuration.
  atera::HttpServer server(router, workers);
  std::string error;
  if (!server.listen("127.0.0.1", "0", &error)) return {};
  const unsigned short port = server.port();
  std::string serveError;
  std::thread serving([&server, &serveError] { server.serve(&serveError); });

  std::mutex mu;  // guards the figures below
  Figures f;
  std::vector<double> times;
  const auto deadline = Clock::now() + duration;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      while (Clock::now() < deadline) {
        const auto t0 = Clock::now();
        const int status = scrapeOnce(port);
        const auto t1 = Clock::now();
        std::lock_guard<std::mutex> lock(mu);
        if (t1 > deadline) break;  // answered after the time: not counted
        if (status == 200 || status == 500) {
          ++f.answered;
          f.errors += status == 500;
          times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        } else {
          ++f.unanswered;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Every client has its last answer, so no pass runs any more.
  server.stop();
  serving.join();
  workers.join();
  f.passes = faults.passes();
  std::sort(times.begin(), times.end());
  if (!times.empty()) {
    f.medianMs = times[times.size() / 2];
    f.maxMs = times.back();
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60, clients = 8;
  std::string which = "all";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--clients" && i + 1 < argc) {
      clients = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--variant" && i + 1 < argc) {
      which = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: join_bench [--seconds S] [--clients N] "
                   "[--variant join|per-task|blocking|join-wide|all]\n");
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  std::printf(
      "== %d clients for %d s each; listing: 1 in 3 answered 502 after 2 s, 1 in 4 answered 503;\n"
      "   lookups: 1 in 29 answered 502 after 2 s, 1 in 7 answered 500\n",
      clients, seconds);
  std::printf("%-9s %8s %6s %10s %7s %10s %8s\n", "variant", "answered", "of500", "unanswered",
              "passes", "median_ms", "max_ms");
  // One variant after another: run at the same time, the variants with more threads would take
  // CPU time from the others. On a shared machine, compare runs in both orders (--variant).
  bool ran = false;
  for (const char* variant : {"join", "per-task", "blocking", "join-wide"}) {
    if (which != "all" && which != variant) continue;
    const Figures f = runVariant(variant, clients, std::chrono::seconds(seconds));
    std::printf("%-9s %8d %6d %10d %7llu %10.0f %8.0f\n", variant, f.answered, f.errors,
                f.unanswered, static_cast<unsigned long long>(f.passes), f.medianMs, f.maxMs);
    std::fflush(stdout);
    ran = f.answered > 0;
    if (!ran) break;
  }
  return ran ? 0 : 1;
}
