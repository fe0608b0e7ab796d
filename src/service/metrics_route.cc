#include "service/metrics_route.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/allocator.h"
#include "base/log.h"
#include "service/scrape_answer.h"
#include "service/scrape_deadline.h"

namespace atera {
namespace {

// The one line of a scrape whose deadline comes before any pass has completed.
constexpr const char* kNoPassYet = "no collection pass has completed yet";

// Answers larger than this (a few hundred alerts, compressed or not) are followed by a trim.
constexpr size_t kTrimAfterBytes = size_t{32} * 1024;

// A joined scrape whose pass sent at most this many samples is gathered and encoded on the
// pass's thread, after the waiters before it, rather than on a worker of its own: so small a
// gathering costs less than waking a worker (on another core) for it.
constexpr size_t kGatherOnPassThreadSamples = 64;

// Whether the gatherings of the scrapes that joined the pass of `share` stay on its thread.
bool gatherOnPassThread(const PassShare& share) {
  const auto& families = share.outcome().families;
  return families == nullptr || families->sampleCount() <= kGatherOnPassThreadSamples;
}

}  // namespace

AsyncHandler newMetricsRoute(const std::shared_ptr<const ateraCollector>& collector,
                             SharedPass& passes,
                             const std::shared_ptr<metrics::ExpositionHandler>& exposition,
                             WorkerPool& workers) {
  // One scrape's gathering and encoding, showing `share`; for the path whose claim won.
  auto answer = [collector, exposition, &passes](const HttpRequest& request, PassShare share,
                                                 const ScrapeAnswer& scrape) {
    HttpResponse response;
    try {
      PassSamples shown(*collector, passes, std::move(share));
      metrics::Collector* const extra[] = {&shown};
      response = exposition->serve(request, extra);
    } catch (const std::exception& e) {
      logLine(std::string("metrics route: scrape failed: ") + e.what());
      response = plainTextAnswer(500, "500 Internal Server Error");
    }
    // A scrape of many alerts allocates tens of megabytes from several threads; hand what is
    // free back to the system so the resident size between scrapes stays near the idle one.
    // Small scrapes leave little behind and skip the cost.
    if (response.body.size() > kTrimAfterBytes) releaseFreeMemory();
    scrape.respond(std::move(response));
  };
  return [answer, exposition, &passes, &workers](const HttpRequest& request,
                                                 const Respond& respond) {
    const std::optional<std::chrono::microseconds> wait =
        scrapeDeadline(request.header(kScrapeTimeoutHeader));
    auto scrape = std::make_shared<ScrapeAnswer>(request, respond);
    if (wait) {
      scrape->setDeadline(workers.postAt(
          std::chrono::steady_clock::now() + *wait, [answer, exposition, &passes, request, scrape] {
            if (!scrape->claim() || scrape->isAbandoned()) return;
            passes.countPastDeadline();
            std::shared_ptr<const PassOutcome> newest = passes.newest();
            if (newest == nullptr) {
              scrape->respond(exposition->unavailable(kNoPassYet));
              return;
            }
            answer(request, PassShare{std::move(newest)}, *scrape);
          }));
    }
    SharedPass::Joined joined = [answer, request, scrape, &workers](PassShare share) {
      // Called on the pass's thread, once per waiting scrape: a small pass's gatherings run
      // there one after another, a larger one's each go to a worker of their own. A scrape
      // answered at its deadline meanwhile has nothing left to do.
      if (scrape->claimed()) return;
      if (gatherOnPassThread(share)) {
        if (scrape->claim() && !scrape->isAbandoned()) answer(request, std::move(share), *scrape);
        return;
      }
      auto held = std::make_shared<PassShare>(std::move(share));
      workers.post([answer, request, scrape, held] {
        if (scrape->claim() && !scrape->isAbandoned()) {
          answer(request, std::move(*held), *scrape);
        }
      });
    };
    // Joining a running pass never blocks: done here, on the calling thread (the server's I/O
    // thread), it takes no worker at all.
    if (passes.joinRunning(joined)) return;
    workers.post([answer, request, scrape, &passes, joined = std::move(joined)]() mutable {
      // The client left while this waited for a worker: no pass for it, and no timer left.
      if (scrape->isAbandoned()) {
        scrape->claim();
        return;
      }
      std::optional<PassShare> now = passes.obtainOrJoin(std::move(joined));
      if (now.has_value() && scrape->claim() && !scrape->isAbandoned()) {
        answer(request, std::move(*now), *scrape);
      }
    });
  };
}

}  // namespace atera
