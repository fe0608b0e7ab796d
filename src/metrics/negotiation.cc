/*
 * Turns a request's Accept and Accept-Encoding values into a choice of exposition format and of
 * gzip. negotiateFormat has parseAccept split the header into media ranges, orders the concrete
 * ones by weight and takes the first that names a supported format; contentType then gives the
 * header value for that choice. Malformed input is not reported: an unusable range is dropped, an
 * unreadable weight counts as 0, and plain text is the fallback. The data that outlives a call is
 * constant.
 */
#include "metrics/negotiation.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "base/text.h"

namespace atera::metrics {
namespace {

constexpr std::string_view kProtoType = "application/vnd.google.protobuf";
constexpr std::string_view kProtoProtocol = "io.prometheus.client.MetricFamily";

// The UTF-8 encodings of the white-space characters beyond ASCII (Unicode's White_Space
// property), which the Accept-Encoding pieces are trimmed of as well.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Strips one character per turn, so ASCII and wide spaces may be mixed in any order. Matching
// whole encodings from the back is sound because their lead bytes never occur inside another UTF-8
// character.
std::string_view trimWhiteSpace(std::string_view s) {
  while (!s.empty()) {
    if (isAsciiSpace(s.front())) {
      s.remove_prefix(1);
      continue;
    }
    auto wide = std::find_if(std::begin(kWideSpaces), std::end(kWideSpaces),
                             [s](std::string_view w) { return s.starts_with(w); });
    if (wide == std::end(kWideSpaces)) break;
    s.remove_prefix(wide->size());
  }
  while (!s.empty()) {
    if (isAsciiSpace(s.back())) {
      s.remove_suffix(1);
      continue;
    }
    auto wide = std::find_if(std::begin(kWideSpaces), std::end(kWideSpaces),
                             [s](std::string_view w) { return s.ends_with(w); });
    if (wide == std::end(kWideSpaces)) break;
    s.remove_suffix(wide->size());
  }
  return s;
}

// Calls f(piece) for each piece of `s` between separators.
template <typename F>
void forEachPiece(std::string_view s, char separator, F&& f) {
  // Empty pieces are passed on too: "a,,b" gives "a", "" and "b", and an empty text gives one
  // empty piece. A return inside the callback skips just that piece.
  while (true) {
    const size_t at = s.find(separator);
    f(s.substr(0, at));
    if (at == std::string_view::npos) return;
    s.remove_prefix(at + 1);
  }
}

// A weight as a decimal number rounded to single precision; 0 when the text is not a number (or
// out of range, or not-a-number). Weights rank at float precision, so weights that differ only
// beyond it (q=0.3 and q=0.30000000001) tie, and the range listed first wins.
double parseWeight(std::string_view text) {
  // "+0.5" is read as 0.5, while "+-1" keeps its plus sign, which from_chars refuses, and so
  // becomes 0 instead of -1.
  if (text.size() >= 2 && text[0] == '+' && text[1] != '-' && text[1] != '+') {
    text.remove_prefix(1);  // from_chars takes a minus sign only
  }
  double value = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // The whole text must be consumed: "0.5x" stops at the "x" and gives 0, not 0.5.
  if (ec != std::errc() || end != text.data() + text.size() || std::isnan(value)) return 0;
  return static_cast<double>(static_cast<float>(value));
}

}  // namespace

// Searches from the back, so the last of repeated parameters wins. A missing key and an empty
// value both give an empty view; other results point into this range's params and live no longer
// than they do.
std::string_view MediaRange::param(std::string_view key) const {
  for (auto it = params.rbegin(); it != params.rend(); ++it) {
    if (it->first == key) return it->second;
  }
  return {};
}

std::vector<MediaRange> parseAccept(std::string_view header) {
  std::vector<MediaRange> ranges;
  forEachPiece(header, ',', [&](std::string_view part) {
    part = trimSpaces(part);
    const size_t semicolon = part.find(';');
    const std::string_view mediaType = part.substr(0, semicolon);
    MediaRange range;
    const size_t slash = mediaType.find('/');
    if (slash == std::string_view::npos) {
      if (trimSpaces(mediaType) != "*") return;
      range.type = "*";
      range.subtype = "*";
    } else {
      const std::string_view subtype = mediaType.substr(slash + 1);
      if (subtype.find('/') != std::string_view::npos) return;
      range.type = std::string(trimSpaces(mediaType.substr(0, slash)));
      range.subtype = std::string(trimSpaces(subtype));
    }
    if (semicolon != std::string_view::npos) {
      forEachPiece(part.substr(semicolon + 1), ';', [&](std::string_view param) {
        const size_t eq = param.find('=');
        if (eq == std::string_view::npos) return;
        const std::string_view key = trimSpaces(param.substr(0, eq));
        const std::string_view value = param.substr(eq + 1);
        if (key == "q") {
          // With "q= 0.5" the leading space makes from_chars fail, so the weight is 0.
          range.weight = parseWeight(value);  // deliberately not trimmed
        } else {
          range.params.emplace_back(std::string(key), std::string(trimSpaces(value)));
        }
      });
    }
    ranges.push_back(std::move(range));
  });
  return ranges;
}

Format negotiateFormat(const std::string* accept) {
  if (accept == nullptr) return Format::kText;
  std::vector<MediaRange> ranges = parseAccept(*accept);
  // Ranges with a wildcard never select a format, so only the concrete ones are ordered.
  std::erase_if(ranges, [](const MediaRange& r) { return r.type == "*" || r.subtype == "*"; });
  // The sort must be stable: ranges of equal weight keep the header's order, which decides between
  // them.
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const MediaRange& a, const MediaRange& b) { return a.weight > b.weight; });
  for (const auto& r : ranges) {
    // Compares type and subtype with the full name without joining them. The length test comes
    // first and keeps the index in bounds: "application" (11) + 1 + "vnd.google.protobuf" (19) =
    // 31, so index 11 must be the slash. An unknown encoding falls through, and the next range is
    // tried.
    if (r.type.size() + 1 + r.subtype.size() == kProtoType.size() &&
        kProtoType.starts_with(r.type) && kProtoType[r.type.size()] == '/' &&
        kProtoType.ends_with(r.subtype) && r.param("proto") == kProtoProtocol) {
      const std::string_view encoding = r.param("encoding");
      if (encoding == "delimited") return Format::kProtoDelimited;
      if (encoding == "text") return Format::kProtoText;
      if (encoding == "compact-text") return Format::kProtoCompactText;
    }
    if (r.type == "text" && r.subtype == "plain") {
      const std::string_view version = r.param("version");
      // A missing version is accepted like 0.0.4; with another version the search goes on to the
      // next range.
      if (version == "0.0.4" || version.empty()) return Format::kText;
    }
  }
  return Format::kText;
}

bool acceptsGzip(const std::string* acceptEncoding) {
  if (acceptEncoding == nullptr) return false;
  bool accepted = false;
  forEachPiece(*acceptEncoding, ',', [&](std::string_view piece) {
    piece = trimWhiteSpace(piece);
    // The semicolon in the prefix lets parameters follow while keeping out longer names such as
    // "gzipped".
    if (piece == "gzip" || piece.starts_with("gzip;")) accepted = true;
  });
  return accepted;
}

// The strings are built once, on first use, and last until the program's exit, so callers may hold
// on to the reference.
const std::string& contentType(Format format) {
  static const std::string kText = "text/plain; version=0.0.4; charset=utf-8";
  static const std::string kDelimited =
      "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
      "encoding=delimited";
  static const std::string kProtoText =
      "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text";
  static const std::string kCompact =
      "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
      "encoding=compact-text";
  switch (format) {
    case Format::kText:
      return kText;
    case Format::kProtoDelimited:
      return kDelimited;
    case Format::kProtoText:
      return kProtoText;
    case Format::kProtoCompactText:
      return kCompact;
  }
  // Reached only by a value that is none of the enumerators above.
  return kText;
}

}  // namespace atera::metrics
