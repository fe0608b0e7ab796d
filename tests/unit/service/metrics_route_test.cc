// The metrics route behind the HTTP server, in this process: what a scrape holds once it is
// answered (no deadline timer, no descriptor beyond its connection), and a scrape whose client
// left before its pass ended, which is not gathered.
#include "service/metrics_route.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alerts/collector.h"
#include "alerts/families.h"
#include "alerts/shared_pass.h"
#include "metrics/handler.h"
#include "metrics/registry.h"
#include "process_probe.h"
#include "raw_http.h"
#include "service/http_server.h"
#include "service/router.h"
#include "service/worker_pool.h"
#include "upstream/request_counts.h"

namespace atera {
namespace {

using namespace std::chrono_literals;

// A pass that sends one alert, after waiting for the test when the test holds it.
class Pass {
 public:
  PassReport run(metrics::MetricSink& sink) {
    {
      std::unique_lock lock(mu_);
      ++started_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !held_; });
    }
    sink.send(metrics::mustNewConstMetric(descs.alert, metrics::ValueType::kCounter, 1,
                                          {"PC-1", "ACME", "Critical", "Disk", "", "T", "c"}));
    PassReport report;
    report.listed = report.published = 1;
    return report;
  }
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    changed_.notify_all();
  }
  bool waitStarted(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 20s, [&] { return started_ >= n; });
  }

  const AlertDescs descs = newAlertDescs();

 private:
  std::mutex mu_;  // guards the two members below
  std::condition_variable changed_;
  bool held_ = false;
  int started_ = 0;
};

// The exporter's wiring of the metrics path without the upstreams: the pass service, the
// collector, the registry and its handler, the route, the router and the server.
class Route {
 public:
  explicit Route(int workers)
      : passes_([this](metrics::MetricSink& sink) { return pass.run(sink); },
                std::chrono::steady_clock::duration::zero()),
        collector_(std::make_shared<ateraCollector>(pass.descs, counts_, nullptr, nullptr)),
        exposition_(exposeWith(registry_, collector_)),
        workers_(workers),
        server_(router_, workers_) {
    router_.handleAsync("/metrics", newMetricsRoute(collector_, passes_, exposition_, workers_),
                        /*mayBlock=*/false);
    if (server_.listen("127.0.0.1", "0", &error_)) {
      serving_ = std::thread([this] { server_.serve(&serve_error_); });
    }
  }
  ~Route() { stop(); }

  // Stops the server and joins the pool, as the exporter does; later calls do nothing.
  void stop() {
    server_.stop();
    if (serving_.joinable()) serving_.join();
    workers_.join();
  }
  int port() const { return server_.port(); }
  const std::string& listenError() const { return error_; }
  WorkerPool& workers() { return workers_; }
  const SharedPass& passes() const { return passes_; }
  metrics::ExpositionHandler& exposition() { return *exposition_; }

  Pass pass;

 private:
  static std::shared_ptr<metrics::ExpositionHandler> exposeWith(
      metrics::Registry& registry, const std::shared_ptr<ateraCollector>& collector) {
    registry.mustRegister(collector);
    return metrics::newExpositionHandler(registry);
  }

  SharedPass passes_;
  RequestCounts counts_;
  std::shared_ptr<ateraCollector> collector_;
  metrics::Registry registry_;
  std::shared_ptr<metrics::ExpositionHandler> exposition_;
  WorkerPool workers_;
  Router router_;
  HttpServer server_;
  std::string error_;
  std::string serve_error_;
  std::thread serving_;
};

std::string scrapeWithTimeout(const char* seconds) {
  return std::string(
             "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             "X-Prometheus-Scrape-Timeout-Seconds: ") +
         seconds + "\r\n\r\n";
}

// Every scrape here runs a fresh pass on its worker and is answered at once: its deadline's
// timer is cancelled then, so none is left waiting (each would otherwise hold its request and
// answer for 9.5 s), and the process holds no descriptor beyond the one connection's two ends.
TEST(MetricsRouteTest, ScrapesAnsweredAtOnceLeaveNoTimerAndNoDescriptor) {
  Route route(3);
  ASSERT_TRUE(route.listenError().empty()) << route.listenError();
  // The baseline once start-up is over: one scrape on a connection of its own, closed, and the
  // count steady for a while (a sanitizer's runtime may hold descriptors for a moment at start).
  {
    testing::RawConnection warm(route.port());
    ASSERT_TRUE(warm.connected());
    ASSERT_TRUE(warm.send(scrapeWithTimeout("10")));
    ASSERT_TRUE(warm.read().has_value());
  }
  long before = testing::openDescriptors(::getpid());
  for (int steady = 0, i = 0; steady < 50 && i < 5000; ++i) {
    std::this_thread::sleep_for(1ms);
    const long now = testing::openDescriptors(::getpid());
    steady = now == before ? steady + 1 : 0;
    before = now;
  }
  {
    testing::RawConnection c(route.port());
    ASSERT_TRUE(c.connected());
    const std::string request = scrapeWithTimeout("10");
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(c.send(request)) << "scrape " << i;
      std::optional<testing::RawResponse> r = c.read();
      ASSERT_TRUE(r.has_value()) << "scrape " << i;
      ASSERT_EQ(r->status, 200) << r->body;
      ASSERT_NE(r->body.find("\natera_alert{"), std::string::npos) << r->body;
    }
    EXPECT_EQ(route.workers().timersWaiting(), 0u);
    EXPECT_EQ(testing::openDescriptors(::getpid()), before + 2) << "the connection's two ends";
  }
  // Once the client closes, the server's end goes too.
  for (int i = 0; i < 5000 && testing::openDescriptors(::getpid()) != before; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(testing::openDescriptors(::getpid()), before);
}

// Scrapes that find a pass running join it without a worker, and a pass of few samples has
// them gathered and answered on its own thread: here the one other worker is busy throughout,
// yet every scrape is answered when the pass ends.
TEST(MetricsRouteTest, JoinedScrapesOfASmallPassNeedNoFreeWorker) {
  constexpr size_t kJoiners = 3;
  Route route(2);
  ASSERT_TRUE(route.listenError().empty()) << route.listenError();
  std::mutex mu;
  std::condition_variable changed;
  bool busy = false;
  bool freed = false;
  route.workers().post([&] {
    std::unique_lock lock(mu);
    busy = true;
    changed.notify_all();
    changed.wait(lock, [&] { return freed; });
  });
  // Frees the busy worker and the pass whatever happens, so that a failure can't hang the test.
  struct Release {
    std::function<void()> run;
    ~Release() { run(); }
  } release{[&] {
    route.pass.release();
    std::lock_guard lock(mu);
    freed = true;
    changed.notify_all();
  }};
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return busy; }));
  }
  route.pass.hold();
  testing::RawConnection leader(route.port());
  ASSERT_TRUE(leader.connected());
  ASSERT_TRUE(leader.send(scrapeWithTimeout("600")));
  ASSERT_TRUE(route.pass.waitStarted(1));
  std::vector<std::unique_ptr<testing::RawConnection>> joiners;
  for (size_t i = 0; i < kJoiners; ++i) {
    joiners.push_back(std::make_unique<testing::RawConnection>(route.port()));
    ASSERT_TRUE(joiners.back()->connected());
    ASSERT_TRUE(joiners.back()->send(scrapeWithTimeout("600")));
  }
  for (int i = 0; i < 5000 && route.passes().waitingForPass() < kJoiners; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(route.passes().waitingForPass(), kJoiners) << "the joiners waited for a worker";
  route.pass.release();
  for (size_t i = 0; i <= kJoiners; ++i) {
    SCOPED_TRACE(i);
    std::optional<testing::RawResponse> r = i == 0 ? leader.read() : joiners[i - 1]->read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_NE(r->body.find("\natera_alert{"), std::string::npos) << r->body;
  }
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(freed) << "answered while the other worker was still busy";
  }
  EXPECT_EQ(route.workers().timersWaiting(), 0u);
}

// A scrape that joined a running pass and whose client then left is not gathered when the pass
// ends, and its deadline's timer goes with it; the scrape that ran the pass is answered.
TEST(MetricsRouteTest, AScrapeWhoseClientLeftIsNotGathered) {
  Route route(2);
  ASSERT_TRUE(route.listenError().empty()) << route.listenError();
  route.pass.hold();
  testing::RawConnection leader(route.port());
  ASSERT_TRUE(leader.connected());
  ASSERT_TRUE(leader.send(scrapeWithTimeout("600")));
  ASSERT_TRUE(route.pass.waitStarted(1));
  {
    testing::RawConnection gone(route.port());
    ASSERT_TRUE(gone.connected());
    ASSERT_TRUE(gone.send(scrapeWithTimeout("600")));
    // Until it has joined: then both scrapes hold a deadline timer.
    for (int i = 0; i < 2000 && route.workers().timersWaiting() < 2; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(route.workers().timersWaiting(), 2u);
  }
  // The server looks at a waiting connection every 200 ms.
  std::this_thread::sleep_for(600ms);
  route.pass.release();
  std::optional<testing::RawResponse> led = leader.read();
  ASSERT_TRUE(led.has_value());
  EXPECT_EQ(led->status, 200);
  // The left scrape's task claims its answer when the pass has ended, which cancels its timer.
  for (int i = 0; i < 5000 && route.workers().timersWaiting() > 0; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(route.workers().timersWaiting(), 0u);
  route.stop();  // every task has ended

  HttpRequest request;
  request.method = "GET";
  request.target = "/metrics";
  const HttpResponse counted = route.exposition().serve(request);
  EXPECT_NE(counted.body.find("promhttp_metric_handler_requests_total{code=\"200\"} 1\n"),
            std::string::npos)
      << "only the leader's scrape was gathered before this one:\n"
      << counted.body;
}

}  // namespace
}  // namespace atera
