// How many pages of Atera's listing a pass asks for at once, kept from pass to pass: the window
// and the number of pages the latest listing had (so that the next one asks for them all in its
// first round).
//
// The window's ceiling is LISTING_CONCURRENCY over HTTP/1.1 (each page in flight is a connection)
// and the stream limit of the connection over HTTP/2, unless the operator set
// LISTING_CONCURRENCY. It adapts: a 429, a 5xx or a time-out halves it (not below kFloor), each
// 2xx page lets it grow by one, so a strained Atera sees the exporter back off before its limiter
// does. A pass never has more pages in flight than its window, nor more than its request
// budget has room for.
//
// Thread-safe: the passes and the collector's gauge read and update it from their threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace atera {

class ListingWindow {
 public:
  static constexpr size_t kFloor = 4;
  // The most streams asked at once over HTTP/2 when the operator did not set the window: what
  // HTTP/2 servers commonly allow at once on one connection (and libcurl's default).
  static constexpr size_t kHttp2Streams = 100;

  // `configured`: LISTING_CONCURRENCY (at least 1); `fixed`: the operator set it, so it is the
  // ceiling over HTTP/2 too.
  ListingWindow(size_t configured, bool fixed);

  // The window for a listing whose connection multiplexes (`http2`) or not; the gauge shows it
  // from then on.
  size_t use(bool http2);
  // The window a listing last used, for the gauge.
  size_t inForce() const;

  // A page was answered 2xx: the window grows by one, up to its ceiling.
  void answered();
  // A page was answered 429 or 5xx, or timed out: the window halves, not below kFloor.
  void strained();

  // The most pages any page of the latest listing reported (0 before any listing).
  int64_t lastPages() const;
  void setLastPages(int64_t pages);

 private:
  size_t ceiling(bool http2) const;

  const size_t configured_;
  const bool fixed_;
  mutable std::mutex mutex_;  // guards the members below
  size_t current_;            // the adapted window, before its ceiling
  bool http2_ = false;        // the latest listing's connection multiplexed
  int64_t last_pages_ = 0;
};

}  // namespace atera
