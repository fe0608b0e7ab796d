// The three protocol-buffer exposition formats: each family as an
// io.prometheus.client.MetricFamily message, length-delimited, in multi-line text or in
// one-line text.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "metrics/metrics.pb.h"
#include "metrics/registry.h"

namespace atera::metrics {

// Fills *out (cleared first) with `family` in the client data model.
void toProto(const Family& family, io::prometheus::client::MetricFamily* out);

// Appends each family as its serialized message preceded by the message length in bytes as a
// base-128 varint.
void writeDelimited(const std::vector<Family>& families, std::string* out);

// Appends each family in the protocol-buffer text format over several lines, followed by a
// line feed.
void writeProtoText(const std::vector<Family>& families, std::string* out);

// Appends each family in the protocol-buffer text format on one line, followed by a line feed.
void writeProtoCompactText(const std::vector<Family>& families, std::string* out);

}  // namespace atera::metrics
