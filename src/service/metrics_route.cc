#include "service/metrics_route.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/log.h"
#include "service/scrape_deadline.h"

namespace atera {
namespace {

// The one line of a scrape whose deadline comes before any pass has completed.
constexpr const char* kNoPassYet = "no collection pass has completed yet";

// Answers larger than this (a few hundred alerts, compressed or not) are followed by a trim.
constexpr size_t kTrimAfterBytes = size_t{32} * 1024;

}  // namespace

AsyncHandler newMetricsRoute(const std::shared_ptr<ateraCollector>& collector,
                             const std::shared_ptr<metrics::ExpositionHandler>& exposition,
                             WorkerPool& workers) {
  // One scrape's gathering and encoding, showing `share`.
  auto answer = [collector, exposition](const HttpRequest& request, PassShare share,
                                        const Respond& respond) {
    HttpResponse response;
    try {
      ShownPass shown{collector.get(), std::move(share)};
      response = exposition->serve(request, metrics::GatheringContext(&shown));
    } catch (const std::exception& e) {
      logLine(std::string("metrics route: scrape failed: ") + e.what());
      response = plainTextAnswer(500, "500 Internal Server Error");
    }
    // A scrape of many alerts allocates tens of megabytes from several threads; hand what is
    // free back to the system so the resident size between scrapes stays near the idle one.
    // Small scrapes leave little behind and skip the cost.
    if (response.body.size() > kTrimAfterBytes) malloc_trim(0);
    respond(std::move(response));
  };
  return [answer, collector, exposition, &workers](const HttpRequest& request,
                                                   const Respond& respond) {
    const std::optional<std::chrono::microseconds> wait =
        scrapeDeadline(request.header(kScrapeTimeoutHeader));
    // Whoever answers first: the pass's share, or the deadline. Without a deadline, the share.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    if (wait) {
      workers.postAt(std::chrono::steady_clock::now() + *wait,
                     [answer, collector, exposition, request, respond, answered] {
                       if (answered->exchange(true)) return;
                       collector->countScrapePastDeadline();
                       std::shared_ptr<const PassOutcome> newest = collector->newestOutcome();
                       if (newest == nullptr) {
                         respond(exposition->unavailable(kNoPassYet));
                         return;
                       }
                       answer(request, PassShare{std::move(newest)}, respond);
                     });
    }
    std::optional<PassShare> now =
        collector->obtainOrJoin([answer, request, respond, answered, &workers](PassShare share) {
          // Called on the pass's thread, once per waiting scrape: each gathering goes to a
          // worker of its own rather than running one after another there. A scrape answered at
          // its deadline meanwhile has nothing left to do.
          if (answered->load()) return;
          auto held = std::make_shared<PassShare>(std::move(share));
          workers.post([answer, request, respond, held, answered] {
            if (!answered->exchange(true)) answer(request, std::move(*held), respond);
          });
        });
    if (now.has_value() && !answered->exchange(true)) answer(request, std::move(*now), respond);
  };
}

}  // namespace atera
