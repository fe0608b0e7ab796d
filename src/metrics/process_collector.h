// The collector of the seven standard process_* families (CPU time, file descriptors, memory,
// start time), read from the proc file system on every collect (the boot time the start time
// needs only once; for this process, the descriptor count and the limits from its own calls,
// and its stat file and fd directory through descriptors opened once, each collect reading
// them anew).
//
// Thread-safe: collect keeps no state between calls but the boot time, read once (atomic); the
// kept descriptors are only read (pread, fstat), which any number of collects may do at once.
#pragma once

#include <memory>
#include <string>

#include "metrics/collector.h"

namespace atera::metrics {

// The collector for this process under /proc.
std::shared_ptr<Collector> newProcessCollector();

// The collector for process `pid` under `procRoot` (a directory laid out like /proc). When
// `procRoot` is not a directory at creation the collector produces nothing, ever; a file that
// can't be read or parsed at collect time leaves out the samples that depend on it, silently.
std::shared_ptr<Collector> newProcessCollector(std::string procRoot, long pid);

}  // namespace atera::metrics
