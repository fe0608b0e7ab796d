/*
 * Keeps one adaptive page count under a mutex: answers raise it, strain halves it, and the ceiling
 * of the connection in use is applied when it is read.
 */
#include "upstream/listing_window.h"

#include <algorithm>

namespace atera {

ListingWindow::ListingWindow(size_t configured, bool fixed)
    : configured_(std::max<size_t>(configured, 1)),
      fixed_(fixed),
      current_(std::max(configured_, kHttp2Streams)) {}

size_t ListingWindow::ceiling(bool http2) const {
  return http2 && !fixed_ ? kHttp2Streams : configured_;
}

size_t ListingWindow::use(bool http2) {
  std::lock_guard lock(mutex_);
  http2_ = http2;
  return std::min(current_, ceiling(http2));
}

size_t ListingWindow::inForce() const {
  std::lock_guard lock(mutex_);
  return std::min(current_, ceiling(http2_));
}

void ListingWindow::answered() {
  std::lock_guard lock(mutex_);
  current_ = std::min(current_ + 1, std::max(configured_, kHttp2Streams));
}

void ListingWindow::strained() {
  std::lock_guard lock(mutex_);
  // Halving starts from the window in force, not the stored one: with current_ at 100 and a
  // ceiling of 10 the result is 5. With a ceiling of 2 the floor drops to 2 as well.
  const size_t now = std::min(current_, ceiling(http2_));
  current_ = std::max(now / 2, std::min(kFloor, ceiling(http2_)));
}

int64_t ListingWindow::lastPages() const {
  std::lock_guard lock(mutex_);
  return last_pages_;
}

void ListingWindow::setLastPages(int64_t pages) {
  std::lock_guard lock(mutex_);
  last_pages_ = pages;
}

}  // namespace atera
