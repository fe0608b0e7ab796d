/*
 * Turns gathered metric families into protocol-buffer output by two separate routes. The text
 * variants build a message per family through toProto and let libprotobuf print it. The delimited
 * variant builds no message: it computes the sizes first, then emits tags, lengths and values by
 * hand, so the size helpers and the append helpers must agree byte for byte. A field added to
 * toProto therefore also needs its size and its bytes added in writeDelimited. The writers append
 * to the caller's string and leave what it already holds.
 */
#include "metrics/proto_format.h"

#include <google/protobuf/arena.h>
#include <google/protobuf/text_format.h>

#include <cstdint>
#include <cstring>
#include <string_view>

namespace atera::metrics {
namespace {

namespace pb = io::prometheus::client;

// The return after the switch covers a value outside the enumerators. writeDelimited puts the
// resulting enum number on the wire.
pb::MetricType protoType(FamilyType t) {
  switch (t) {
    case FamilyType::kCounter:
      return pb::COUNTER;
    case FamilyType::kGauge:
      return pb::GAUGE;
    case FamilyType::kSummary:
      return pb::SUMMARY;
    case FamilyType::kUntyped:
      return pb::UNTYPED;
    case FamilyType::kHistogram:
      return pb::HISTOGRAM;
  }
  return pb::UNTYPED;
}

// Low seven bits go first, with the high bit set on each byte but the last: 300 becomes 0xAC 0x02.
// Zero still takes one byte.
void appendVarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

// Tags (field number << 3 | wire type) of the fields written by writeDelimited.
constexpr uint8_t kFamilyName = 1 << 3 | 2;
// For example 2 << 3 | 2 is 0x12. A tag fits one byte only for field numbers up to 15, which
// fieldSize and the single push_back calls rely on.
constexpr uint8_t kFamilyHelp = 2 << 3 | 2;
constexpr uint8_t kFamilyType = 3 << 3 | 0;
constexpr uint8_t kFamilyMetric = 4 << 3 | 2;
constexpr uint8_t kMetricLabel = 1 << 3 | 2;
constexpr uint8_t kMetricGauge = 2 << 3 | 2;
constexpr uint8_t kMetricCounter = 3 << 3 | 2;
constexpr uint8_t kMetricUntyped = 5 << 3 | 2;
constexpr uint8_t kLabelName = 1 << 3 | 2;
constexpr uint8_t kLabelValue = 2 << 3 | 2;
constexpr uint8_t kValueDouble = 1 << 3 | 1;
// Tag, length and the value message (its tag and the eight bytes of the double).
constexpr size_t kValueFieldSize = 1 + 1 + 1 + 8;

// Must count exactly the bytes appendVarint writes: 1 for 127, 2 for 128.
size_t varintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// A length-delimited field with a one-byte tag and `size` bytes of content.
size_t fieldSize(size_t size) { return 1 + varintSize(size) + size; }

// Content size only, without the pair's own tag and length: code="200" gives (1+1+4) + (1+1+3) =
// 11.
size_t labelPairSize(const LabelView& l) {
  return fieldSize(l.name.size()) + fieldSize(l.value.size());
}

void appendLengthField(std::string* out, uint8_t tag, std::string_view content) {
  out->push_back(static_cast<char>(tag));
  appendVarint(out, content.size());
  out->append(content);
}

void writeTextVariant(std::span<const Family> families, bool singleLine, std::string* out) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(singleLine);
  printer.SetUseUtf8StringEscaping(true);  // label values as readable UTF-8, not octal bytes
  std::string text;
  for (const auto& f : families) {
    // Owns the message, so each family's memory is released at the end of its iteration.
    google::protobuf::Arena arena;
    auto* message = google::protobuf::Arena::CreateMessage<pb::MetricFamily>(&arena);
    toProto(f, message);
    text.clear();
    printer.PrintToString(*message, &text);
    // Multi-line output already ends in a line feed, so this one leaves an empty line after each
    // family.
    out->append(text).push_back('\n');
  }
}

}  // namespace

void toProto(const Family& family, pb::MetricFamily* out) {
  out->Clear();
  out->set_name(family.name);
  out->set_help(family.help);
  out->set_type(protoType(family.type));
  out->mutable_metric()->Reserve(static_cast<int>(family.metrics.size()));
  for (const auto& m : family.metrics) {
    pb::Metric* metric = out->add_metric();
    metric->mutable_label()->Reserve(static_cast<int>(m.labels.size()));
    for (const auto& l : m.labels) {
      pb::LabelPair* pair = metric->add_label();
      pair->set_name(l.name.data(), l.name.size());
      pair->set_value(l.value.data(), l.value.size());
    }
    // The sample's own type picks the value field, not the family's type.
    switch (m.type) {
      case ValueType::kCounter:
        metric->mutable_counter()->set_value(m.value);
        break;
      case ValueType::kGauge:
        metric->mutable_gauge()->set_value(m.value);
        break;
      case ValueType::kUntyped:
        metric->mutable_untyped()->set_value(m.value);
        break;
    }
  }
}

// The delimited format is written straight in the wire format of the messages (the same
// bytes, field for field, as libprotobuf's serialization of toProto's message, which the tests
// check): building a message of thousands of parts first costs several times more.
void writeDelimited(std::span<const Family> families, std::string* out) {
  // Lengths precede contents on the wire, so a first pass records each sample's size for the
  // second to write.
  std::vector<size_t> metricSizes;
  for (const auto& f : families) {
    metricSizes.clear();
    metricSizes.reserve(f.metrics.size());
    // The 2 is the type's tag and a one-byte varint, which holds while the enum numbers stay below
    // 128.
    size_t familySize = fieldSize(f.name.size()) + fieldSize(f.help.size()) + 2;  // + type
    for (const auto& m : f.metrics) {
      // With the single label code="200" this is 11 + fieldSize(11) = 11 + 13 = 24, and the family
      // grows by fieldSize(24) = 26.
      size_t size = kValueFieldSize;
      for (const auto& l : m.labels) size += fieldSize(labelPairSize(l));
      metricSizes.push_back(size);
      familySize += fieldSize(size);
    }
    out->reserve(out->size() + varintSize(familySize) + familySize);
    appendVarint(out, familySize);
    appendLengthField(out, kFamilyName, f.name);
    appendLengthField(out, kFamilyHelp, f.help);
    out->push_back(static_cast<char>(kFamilyType));
    appendVarint(out, static_cast<uint64_t>(protoType(f.type)));
    for (size_t i = 0; i < f.metrics.size(); ++i) {
      const Metric& m = f.metrics[i];
      out->push_back(static_cast<char>(kFamilyMetric));
      appendVarint(out, metricSizes[i]);
      for (const auto& l : m.labels) {
        out->push_back(static_cast<char>(kMetricLabel));
        appendVarint(out, labelPairSize(l));
        appendLengthField(out, kLabelName, l.name);
        appendLengthField(out, kLabelValue, l.value);
      }
      switch (m.type) {
        case ValueType::kCounter:
          out->push_back(static_cast<char>(kMetricCounter));
          break;
        case ValueType::kGauge:
          out->push_back(static_cast<char>(kMetricGauge));
          break;
        case ValueType::kUntyped:
          out->push_back(static_cast<char>(kMetricUntyped));
          break;
      }
      out->push_back(9);  // the value message: tag and eight bytes
      out->push_back(static_cast<char>(kValueDouble));
      uint64_t bits;
      std::memcpy(&bits, &m.value, sizeof bits);
      // Shifting emits the low byte first whatever the host's byte order: 1.0 gives six zero
      // bytes, then 0xF0 0x3F.
      for (int b = 0; b < 8; ++b) out->push_back(static_cast<char>(bits >> (8 * b)));
    }
  }
}

void writeProtoText(std::span<const Family> families, std::string* out) {
  writeTextVariant(families, false, out);
}

void writeProtoCompactText(std::span<const Family> families, std::string* out) {
  writeTextVariant(families, true, out);
}

}  // namespace atera::metrics
