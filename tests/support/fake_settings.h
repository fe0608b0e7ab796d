// The exporter's settings for a collection pass run inside a test or benchmark against the fake
// upstream. A pure function; thread-safe.
#pragma once

#include "base/settings.h"
#include "fake_upstream.h"

namespace atera::testing {

// Settings whose Atera and Elasticsearch addresses are `fake`'s, with the credentials it
// accepts; times are shown in UTC. Everything else keeps its default.
Settings settingsFor(const fake::FakeUpstream& fake);

}  // namespace atera::testing
