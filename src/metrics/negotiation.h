// Content negotiation of the exposition: which format the Accept header selects, whether the
// Accept-Encoding header accepts gzip, and the Content-Type of each format.
//
// Pure functions: any header text, however malformed, yields an answer in time linear in its
// length. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace atera::metrics {

enum class Format { kText, kProtoDelimited, kProtoText, kProtoCompactText };

// One media range of an Accept header.
struct MediaRange {
  std::string type;                                         // "*" for a lone "*"
  std::string subtype;                                      // "*" for a lone "*"
  double weight = 1;                                        // the "q" parameter
  std::vector<std::pair<std::string, std::string>> params;  // other parameters, in order

  // The value of the last parameter named `key`, or empty.
  std::string_view param(std::string_view key) const;
};

// The media ranges of an Accept header value in header order, those without a usable media
// type left out: split at commas, trimmed of spaces, split at semicolons; "q" read without
// trimming (1 when absent, 0 when not a decimal number).
std::vector<MediaRange> parseAccept(std::string_view header);

// The format chosen by the first Accept header (nullptr when the request has none): the first
// concrete range, by descending weight and then header order, that names the text format
// (version 0.0.4 or none) or a protocol-buffer encoding of io.prometheus.client.MetricFamily;
// the text format when none does.
Format negotiateFormat(const std::string* accept);

// Whether the first Accept-Encoding header (nullptr when none) accepts gzip: one of its
// comma-separated pieces, trimmed of white space, is "gzip" or begins with "gzip;". Weights are
// not looked at.
bool acceptsGzip(const std::string* acceptEncoding);

// The Content-Type value of a format, e.g. "text/plain; version=0.0.4; charset=utf-8".
const std::string& contentType(Format format);

}  // namespace atera::metrics
