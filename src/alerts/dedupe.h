// The list routines of duplicate pruning: an alert's duplicate key is its Title, CustomerName,
// AlertCategoryID, Severity, DeviceName and DeviceGUID, compared byte for byte.
//
// Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "upstream/records.h"

namespace atera {

// The six texts of an alert's duplicate key, in one place for every comparison.
std::array<const std::string*, 6> duplicateKeyFields(const Alert& alert);

// True when the two alerts have the same duplicate key.
bool sameDuplicateKey(const Alert& a, const Alert& b);

// True when at least two elements of `alerts` have the duplicate key of `alert` (the alert's
// own element, when present, counts as one of them).
bool ContainTwice(const std::vector<Alert>& alerts, const Alert& alert);

// The positions, in list order, of the alerts a pass prunes: of each group of k alerts with one
// duplicate key, the first k - 1 in list order (the last one stays). The same alerts leave the
// list as when, in list order, each alert for which ContainTwice holds on the current list is
// taken out of it with RemoveToSlice.
std::vector<size_t> duplicatesToPrune(const std::vector<Alert>& alerts);

// Removes the element at `index` by overwriting it with the last element and shortening the
// list by one; the order of the other elements is not kept. `index` must be in range.
void RemoveToSlice(std::vector<Alert>& alerts, size_t index);

}  // namespace atera
