/*
 * Checks how an Accept header picks the output format and how an Accept-Encoding header switches
 * gzip on. Tables of headers go through negotiateFormat() and acceptsGzip(), which take a pointer
 * that is null when the request has no such header. parseAccept() is also tested directly, for the
 * ranges, weights and parameters it takes from a header, and contentType() for the exact value
 * sent back for a format.
 */
#include "metrics/negotiation.h"

#include <gtest/gtest.h>

#include <optional>

namespace atera::metrics {
namespace {

// Has no spaces and no weight, so cases can append ";q=..." or join it to other ranges with a
// comma.
const std::string kDelimited =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";

TEST(NegotiationTest, FormatByAcceptHeader) {
  struct Case {
    std::optional<std::string> accept;
    Format format;
  };
  // kText is also the answer when nothing matches, so a row that expects it doesn't prove that
  // text/plain was selected. To show that a text/plain range is refused, pair it with kDelimited:
  // "text/plain;version=0.0.5" alone gives kText either way, but followed by kDelimited it gives
  // the protobuf format.
  const Case cases[] = {
      {std::nullopt, Format::kText},
      {"", Format::kText},
      {"application/json", Format::kText},
      {"text/html, */*", Format::kText},
      {kDelimited, Format::kProtoDelimited},
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text",
       Format::kProtoText},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=compact-text",
       Format::kProtoCompactText},
      // Spaces around the type, subtype, keys and values are trimmed.
      {" application/vnd.google.protobuf ; proto = io.prometheus.client.MetricFamily ; "
       "encoding = compact-text ",
       Format::kProtoCompactText},
      // Other encodings, protocols or a missing proto select nothing.
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=json",
       Format::kText},
      {"application/vnd.google.protobuf;proto=other.Message;encoding=delimited", Format::kText},
      {"application/vnd.google.protobuf;encoding=delimited", Format::kText},
      // Prometheus' own header: protobuf preferred.
      {kDelimited + ";q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.1", Format::kProtoDelimited},
      // Higher weight wins; equal weights keep header order.
      {kDelimited + ";q=0.3,text/plain;version=0.0.4;q=0.7", Format::kText},
      {"text/plain;version=0.0.4;q=0.3," + kDelimited + ";q=0.7", Format::kProtoDelimited},
      {kDelimited + ",text/plain", Format::kProtoDelimited},
      {"text/plain," + kDelimited, Format::kText},
      {"text/plain;q=0," + kDelimited + ";q=0", Format::kText},
      // text/plain selects only with version 0.0.4 or none.
      {"text/plain;version=0.0.5," + kDelimited, Format::kProtoDelimited},
      {"text/plain;version=0.0.5", Format::kText},
      {"text/plain;version=", Format::kText},
      // Wildcards never select, whatever their weight.
      {"*/*;q=1," + kDelimited + ";q=0.1", Format::kProtoDelimited},
      {"*;q=1," + kDelimited + ";q=0.1", Format::kProtoDelimited},
      {"application/*;proto=io.prometheus.client.MetricFamily;encoding=delimited", Format::kText},
      // q is read without trimming: an unreadable weight is 0.
      {"text/plain;q=abc," + kDelimited + ";q=0.5", Format::kProtoDelimited},
      {"text/plain; q= 0.9," + kDelimited + ";q=0.5", Format::kProtoDelimited},
      {"text/plain;q=0.9 ;version=0.0.4," + kDelimited + ";q=0.5", Format::kProtoDelimited},
      {"text/plain;q=0.9," + kDelimited + ";q=0.5", Format::kText},
      {"text/plain;q=-1," + kDelimited + ";q=1e-1", Format::kProtoDelimited},
      {"text/plain;q=nan," + kDelimited + ";q=0.001", Format::kProtoDelimited},
      {"text/plain;q=+0.5," + kDelimited + ";q=0.25", Format::kText},
      // Types compare case-sensitively; more than one slash drops the range.
      {"Application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=delimited",
       Format::kText},
      {"application/vnd.google.protobuf/x;proto=io.prometheus.client.MetricFamily;"
       "encoding=delimited",
       Format::kText},
      // The last of repeated parameters counts; pieces without "=" are ignored.
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text;"
       "encoding=delimited;junk",
       Format::kProtoDelimited},
      // Garbage.
      {",,,;;;===", Format::kText},
      {"/;q=", Format::kText},
      {std::string("\0\xFF/\x80;q=\xC3", 8), Format::kText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept.value_or("(no header)"));
    // A missing header is passed as null and an empty one as a pointer to "". The pointer leads
    // into the case's own optional, which outlives the call.
    EXPECT_EQ(negotiateFormat(c.accept ? &*c.accept : nullptr), c.format);
  }
}

TEST(NegotiationTest, GzipAcceptance) {
  struct Case {
    std::optional<std::string> acceptEncoding;
    bool gzip;
  };
  // The names compare case-sensitively and as a whole. White space is dropped at the ends of a
  // comma-separated piece but not before a semicolon, so "\tgzip\t" matches and " gzip ;q=1"
  // doesn't.
  const Case cases[] = {
      {std::nullopt, false},
      {"", false},
      {"gzip", true},
      {"deflate, gzip", true},
      {"gzip;q=0", true},  // weights are not looked at
      {"br,\tgzip\t", true},
      {"\xC2\xA0gzip", true},  // non-breaking space trimmed like other white space
      {" gzip ;q=1", false},
      {"GZIP", false},
      {"x-gzip", false},
      {"gzip2", false},
      {"*", false},
      {"identity", false},
      {"deflate;q=1.0,br", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.acceptEncoding.value_or("(no header)"));
    EXPECT_EQ(acceptsGzip(c.acceptEncoding ? &*c.acceptEncoding : nullptr), c.gzip);
  }
}

TEST(NegotiationTest, ParseAcceptKeepsParametersAndWeights) {
  auto ranges = parseAccept("text/plain;version=0.0.4;q=0.5, * ;q=0.1, bogus, a/b/c, x/y;k=v;k=w");
  // The size must hold before the ranges are indexed, so this check ends the test on failure.
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[0].type, "text");
  EXPECT_EQ(ranges[0].subtype, "plain");
  EXPECT_EQ(ranges[0].weight, 0.5);
  EXPECT_EQ(ranges[0].param("version"), "0.0.4");
  EXPECT_EQ(ranges[1].type, "*");
  EXPECT_EQ(ranges[1].subtype, "*");
  // 0.1 has no exact binary form, so it is compared at float precision; 0.5 above is exact.
  EXPECT_FLOAT_EQ(static_cast<float>(ranges[1].weight), 0.1f);
  // A range without q weighs 1.
  EXPECT_EQ(ranges[2].weight, 1);
  EXPECT_EQ(ranges[2].param("k"), "w");
  // An absent parameter reads as an empty string, so param() can't tell it from one given as "k=".
  EXPECT_EQ(ranges[2].param("missing"), "");
}

TEST(NegotiationTest, ContentTypes) {
  // These values have a space after each semicolon, unlike kDelimited, and are compared byte for
  // byte.
  EXPECT_EQ(contentType(Format::kText), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(contentType(Format::kProtoDelimited),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited");
  EXPECT_EQ(contentType(Format::kProtoText),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=text");
  EXPECT_EQ(contentType(Format::kProtoCompactText),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=compact-text");
}

TEST(NegotiationTest, HugeHeadersStayCheap) {
  std::string accept;
  // Builds 20000 ranges of 14 bytes, about 280 kB, with weights from 0.0 to 0.9. None of them
  // names a supported type, so the last range has to be reached to get the protobuf answer.
  for (int i = 0; i < 20000; ++i) accept += "a/b;q=0." + std::to_string(i % 10) + ";x=y,";
  accept += kDelimited + ";q=0.95";
  EXPECT_EQ(negotiateFormat(&accept), Format::kProtoDelimited);
  // 200000 empty pieces come before the one that matches. The test sets no time limit, so a cost
  // that grows with the square of the length would show as a slow run.
  std::string encoding(200000, ',');
  encoding += "gzip";
  EXPECT_TRUE(acceptsGzip(&encoding));
}

}  // namespace
}  // namespace atera::metrics
