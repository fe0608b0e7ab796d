// The three protocol-buffer exposition formats: each family as an
// io.prometheus.client.MetricFamily message, length-delimited, in multi-line text or in
// one-line text.
//
// Pure functions; thread-safe.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "metrics/metrics.pb.h"
#include "metrics/registry.h"

namespace atera::metrics {

// Fills *out (cleared first) with `family` in the client data model.
void toProto(const Family& family, io::prometheus::client::MetricFamily* out);

// Appends each family as its serialized message preceded by the message length in bytes as a
// base-128 varint.
void writeDelimited(std::span<const Family> families, std::string* out);
inline void writeDelimited(const std::vector<Family>& families, std::string* out) {
  writeDelimited(std::span<const Family>(families), out);
}

// Appends each family in the protocol-buffer text format over several lines, followed by a
// line feed.
void writeProtoText(std::span<const Family> families, std::string* out);
inline void writeProtoText(const std::vector<Family>& families, std::string* out) {
  writeProtoText(std::span<const Family>(families), out);
}

// Appends each family in the protocol-buffer text format on one line, followed by a line feed.
void writeProtoCompactText(std::span<const Family> families, std::string* out);
inline void writeProtoCompactText(const std::vector<Family>& families, std::string* out) {
  writeProtoCompactText(std::span<const Family>(families), out);
}

}  // namespace atera::metrics
