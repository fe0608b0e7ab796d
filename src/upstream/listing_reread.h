// The second read of a listing whose list changed while it was read: which pages to read again,
// and how what they show joins the first read.
//
// Atera addresses the listing by page number, so an alert opened or resolved between two page
// requests moves every later alert one place: one at a page's edge may then be read twice, or
// not at all. Every page reports the list's length (totalItemCount); when the pages of the first
// read report different lengths, the pages that may have lost an alert at their edge are read
// once more after it, and what they show beyond the first read joins the listing in page order.
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "upstream/records.h"

namespace atera {

// The first read of a listing, in page order: every page's alerts one after another, and where
// each page ends among them.
struct FirstRead {
  std::vector<Alert> alerts;
  std::vector<size_t> page_ends;  // page_ends[p]: where page p + 1 ends in `alerts`
};

// The pages read again: page number -> the alerts that page showed the second time.
using RereadPages = std::map<int64_t, std::vector<Alert>>;

// The pages to read again, in page order, given the list's length each page of the first read
// reported (lengths[p] for page p + 1; -1: none, a page without a 2xx answer or that did not say);
// none when every page that reported one reported the same. One opened or resolved alert moves
// the alerts after it one place: an alert can only be lost at the edge between two pages that saw
// the list at different lengths (read before and after the change), and then it sits on one of
// the two, so both go. A page that reported no length is skipped: the edge is taken between the
// pages on either side of it that did.
std::vector<int64_t> pagesToReread(const std::vector<int64_t>& lengths);

// The first read with, after each page read again, what that page showed that the first read
// did not, in the order shown; an alert shown by two pages read again joins after the first of
// them. Whether the first read showed an alert is AlertSightings' rule (alert_sightings.h): by
// AlertID, and an alert without one is left out. A page read again that the first read did not
// have adds nothing.
std::vector<Alert> mergeReread(FirstRead first, RereadPages again);

}  // namespace atera
