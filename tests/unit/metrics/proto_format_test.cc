/*
 * Writes sample families in the protobuf formats and reads them back with libprotobuf, so the
 * writers are checked against an independent reader. sampleFamilies() supplies the input and
 * expectSame() compares a family with its parsed message. The delimited form is also compared byte
 * for byte, once with a literal and once with libprotobuf's own serialization of what toProto()
 * builds. The two text forms are parsed one family at a time.
 */
#include "metrics/proto_format.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "test_collectors.h"

namespace atera::metrics {
namespace {

namespace pb = io::prometheus::client;

// Covers what could get lost on the way: a label value with non-ASCII text, quotes and a line
// feed, a family without labels, an empty help, and the values -2.5, 1e300 and minus infinity.
std::vector<Family> sampleFamilies() {
  auto alerts = testing::ateraAlertDesc();
  auto level = newDesc("level", "A \"level\"\nwith lines.", {});
  auto odd = newDesc("odd", "", {"k"});
  return {
      {"atera_alert",
       alerts->help(),
       FamilyType::kCounter,
       {mustNewConstMetric(alerts, ValueType::kCounter, 1,
                           {"h1", "c", "Critical", "Disk", "Windows", "caf\xC3\xA9 \"x\"\n", "t"}),
        mustNewConstMetric(alerts, ValueType::kCounter, 1,
                           {"h2", "c", "Critical", "Disk", "Windows", "t2", "t"})}},
      {"level",
       level->help(),
       FamilyType::kGauge,
       {mustNewConstMetric(level, ValueType::kGauge, -2.5, {})}},
      {"odd",
       "",
       FamilyType::kUntyped,
       {mustNewConstMetric(odd, ValueType::kUntyped, 1e300, {"a"}),
        mustNewConstMetric(odd, ValueType::kUntyped, -INFINITY, {"b"})}},
  };
}

// Falls back to untyped, whose value reads as 0 when it isn't set. The caller therefore checks
// which kind is present as well.
double valueOf(const pb::Metric& m) {
  if (m.has_counter()) return m.counter().value();
  if (m.has_gauge()) return m.gauge().value();
  return m.untyped().value();
}

void expectSame(const Family& f, const pb::MetricFamily& p) {
  SCOPED_TRACE(f.name);
  EXPECT_EQ(p.name(), f.name);
  EXPECT_EQ(p.help(), f.help);
  // The help has to be present even when it is empty, as it is for "odd".
  EXPECT_TRUE(p.has_help());
  // The indexing below relies on equal sizes, so a mismatch ends the comparison of this family.
  ASSERT_EQ(p.metric_size(), static_cast<int>(f.metrics.size()));
  for (int i = 0; i < p.metric_size(); ++i) {
    const auto& want = f.metrics[static_cast<size_t>(i)];
    const auto& got = p.metric(i);
    ASSERT_EQ(got.label_size(), static_cast<int>(want.labels.size()));
    for (int j = 0; j < got.label_size(); ++j) {
      EXPECT_EQ(got.label(j).name(), want.labels[static_cast<size_t>(j)].name);
      EXPECT_EQ(got.label(j).value(), want.labels[static_cast<size_t>(j)].value);
    }
    // Compared exactly, so the text forms too must print enough digits to give back the same
    // double. A NaN would never compare equal here.
    EXPECT_EQ(valueOf(got), want.value);
    EXPECT_FALSE(got.has_timestamp_ms());
    switch (want.type) {
      case ValueType::kCounter:
        EXPECT_TRUE(got.has_counter());
        break;
      case ValueType::kGauge:
        EXPECT_TRUE(got.has_gauge());
        break;
      case ValueType::kUntyped:
        EXPECT_TRUE(got.has_untyped());
        break;
    }
  }
}

TEST(ProtoFormatTest, DelimitedReadsBackWithLibprotobuf) {
  auto families = sampleFamilies();
  std::string out;
  writeDelimited(families, &out);

  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(out.data()),
                                            static_cast<int>(out.size()));
  std::vector<pb::MetricFamily> read;
  uint32_t size;
  while (in.ReadVarint32(&size)) {
    // The limit ends the parse at this message's last byte. Without it the parser would read the
    // next family's bytes as more fields of this one. It has to be popped before the next length
    // is read.
    auto limit = in.PushLimit(static_cast<int>(size));
    pb::MetricFamily f;
    ASSERT_TRUE(f.ParseFromCodedStream(&in));
    ASSERT_TRUE(in.ConsumedEntireMessage());
    in.PopLimit(limit);
    read.push_back(std::move(f));
  }
  ASSERT_EQ(read.size(), families.size());
  EXPECT_EQ(read[0].type(), pb::COUNTER);
  EXPECT_EQ(read[1].type(), pb::GAUGE);
  EXPECT_EQ(read[2].type(), pb::UNTYPED);
  for (size_t i = 0; i < read.size(); ++i) expectSame(families[i], read[i]);
}

// The expected literal is split after \x01 because the "a" that follows would otherwise be taken
// as another hex digit. Its length of 21, one length byte and 20 bytes of message, is given
// because the string contains NULs, at which the constructor would stop.
TEST(ProtoFormatTest, DelimitedBytesOfASmallFamily) {
  auto d = newDesc("a", "", {});
  std::string out;
  writeDelimited(
      {Family{"a", "", FamilyType::kCounter, {mustNewConstMetric(d, ValueType::kCounter, 1, {})}}},
      &out);
  // length 20; name "a"; help ""; type COUNTER; metric { counter { value: 1.0 } }
  const std::string want(
      "\x14\x0a\x01"
      "a\x12\x00\x18\x00\x22\x0b\x1a\x09\x09\x00\x00\x00\x00\x00\x00\xf0\x3f",
      21);
  EXPECT_EQ(out, want);
}

// The delimited writer encodes by hand: its bytes must be libprotobuf's, varint for varint,
// including lengths of several bytes.
TEST(ProtoFormatTest, DelimitedBytesEqualLibprotobufSerialization) {
  auto families = sampleFamilies();
  // A varint byte carries 7 bits, so the 300-byte help and the 200-byte label values need two-byte
  // lengths. The whole family, more than 600000 bytes, needs three.
  auto big = newDesc("big", std::string(300, 'h'), {"k", "long"});
  Family bigFamily{"big", big->help(), FamilyType::kGauge, {}};
  for (int i = 0; i < 3000; ++i) {
    bigFamily.metrics.push_back(mustNewConstMetric(big, ValueType::kGauge, i * 0.5 - 7,
                                                   {std::to_string(i), std::string(200, 'v')}));
  }
  families.push_back(std::move(bigFamily));
  // A family without samples is still written, with its name, help and type.
  families.push_back(Family{"empty_family", "", FamilyType::kSummary, {}});

  std::string want;
  for (const auto& f : families) {
    pb::MetricFamily message;
    toProto(f, &message);
    std::string bytes = message.SerializeAsString();
    google::protobuf::io::StringOutputStream stream(&want);
    // Both streams are destroyed at the end of each round, the coded one first. That hands its
    // last bytes over to want, so want is complete when it is compared.
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.WriteVarint32(static_cast<uint32_t>(bytes.size()));
    coded.WriteString(bytes);
  }
  std::string got;
  writeDelimited(families, &got);
  // Sizes come first, and the contents are compared inside EXPECT_TRUE, so a failure doesn't print
  // hundreds of kilobytes.
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

TEST(ProtoFormatTest, TextVariantsReadBackOneFamilyEach) {
  auto families = sampleFamilies();
  for (bool compact : {false, true}) {
    SCOPED_TRACE(compact ? "compact-text" : "text");
    // The parser reads a single message from the whole string, so each family is written alone.
    for (const auto& f : families) {
      std::string out;
      if (compact) {
        // Line feeds in helps and label values have to come out escaped, or the first one found
        // wouldn't be the last character.
        writeProtoCompactText({f}, &out);
        // One line, ended by a line feed.
        EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
      } else {
        writeProtoText({f}, &out);
        EXPECT_GT(std::count(out.begin(), out.end(), '\n'), 3) << out;
        EXPECT_EQ(out.substr(out.size() - 3), "}\n\n") << out;
      }
      pb::MetricFamily parsed;
      ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(out, &parsed)) << out;
      expectSame(f, parsed);
    }
    // Families follow one another, each ended by its own line feed.
    std::string all;
    if (compact) {
      writeProtoCompactText(families, &all);
      EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), static_cast<long>(families.size()));
    } else {
      writeProtoText(families, &all);
      // The blank line after the first family's closing brace is what separates it from the next
      // name.
      EXPECT_NE(all.find("}\n\nname: \"level\""), std::string::npos) << all;
    }
  }
}

TEST(ProtoFormatTest, TextKeepsUtf8Readable) {
  auto families = sampleFamilies();
  std::string out;
  writeProtoText({families[0]}, &out);
  // The two bytes of the accented letter stay as they are, while the quotes and the line feed are
  // escaped.
  EXPECT_NE(out.find("caf\xC3\xA9 \\\"x\\\"\\n"), std::string::npos) << out;
  EXPECT_NE(out.find("type: COUNTER"), std::string::npos) << out;
}

}  // namespace
}  // namespace atera::metrics
