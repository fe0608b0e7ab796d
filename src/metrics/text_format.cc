/*
 * Turns gathered metric families into the Prometheus text exposition format, and single samples
 * into a one-line protocol-buffer text form. Both paths write their finite numbers through the
 * same value formatter, which handles special values itself and leaves the rest to a shortest
 * round-trip layout. Output is appended to the caller's string, and families and samples keep the
 * order they arrive in. No state is kept between calls.
 */
#include "metrics/text_format.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <system_error>

namespace atera::metrics {
namespace {

const char* typeName(FamilyType t) {
  switch (t) {
    case FamilyType::kCounter:
      return "counter";
    case FamilyType::kGauge:
      return "gauge";
    case FamilyType::kSummary:
      return "summary";
    case FamilyType::kUntyped:
      return "untyped";
    case FamilyType::kHistogram:
      return "histogram";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "untyped";
}

// Appends `text` with backslash and line feed escaped, and the double quote too when
// `escapeQuote` (label values; help texts leave it alone).
void appendEscaped(std::string* out, std::string_view text, bool escapeQuote) {
  // Start of the run not yet copied. Plain bytes are appended a run at a time, so text with
  // nothing to escape is one append.
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char* escaped;
    if (c == '\\') {
      escaped = "\\\\";
    } else if (c == '\n') {
      escaped = "\\n";
    } else if (c == '"' && escapeQuote) {
      escaped = "\\\"";
    } else {
      continue;
    }
    out->append(text.substr(start, i - start)).append(escaped);
    start = i + 1;
  }
  out->append(text.substr(start));
}

// The shortest round-trip decimal of a finite value other than 0, 1 and -1, laid out like
// printf's %g but with the shortest precision that reads back to the same double.
void appendShortest(std::string* out, double value) {
  char buf[40];
  // Scientific form first: its digits are the shortest that read back, and its exponent tells
  // which layout to use.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) {  // cannot happen with this buffer size; keep some output anyway
    out->append("NaN");
    return;
  }
  std::string_view text(buf, static_cast<size_t>(end - buf));
  const size_t e = text.find('e');
  int exponent = 0;
  // from_chars rejects a leading plus but reads a minus, so "e+03" is entered after the sign and
  // "e-05" at it.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);
  // 1234567 has exponent 6 and stays "1.234567e+06"; 0.0001 has exponent -4 and gets the fixed
  // layout.
  if (exponent < -4 || exponent >= 6) {
    out->append(text);
    return;
  }
  // Fixed layout from the same digits.
  std::string_view mantissa = text.substr(0, e);
  if (mantissa[0] == '-') {
    out->push_back('-');
    mantissa.remove_prefix(1);
  }
  // The shortest round-trip form of a double has at most 17 significant digits.
  char digits[24];
  size_t n = 0;
  for (char c : mantissa) {
    if (c != '.') digits[n++] = c;
  }
  // 0.00025 arrives as 2.5e-04: "0.", then three zeros, then the digits 25.
  if (exponent < 0) {
    out->append("0.");
    out->append(static_cast<size_t>(-exponent - 1), '0');
    out->append(digits, n);
    return;
  }
  // Digits before the decimal point. 1500 is 1.5e+03, so the digits 15 are padded with two zeros
  // to four; 12.5 is 1.25e+01, so 125 is split after two.
  const auto intDigits = static_cast<size_t>(exponent) + 1;
  if (n <= intDigits) {
    out->append(digits, n);
    out->append(intDigits - n, '0');
  } else {
    out->append(digits, intDigits);
    out->push_back('.');
    out->append(digits + intDigits, n - intDigits);
  }
}

// A string in the protocol-buffer text format: quotes, backslashes and control characters
// escaped, other bytes (UTF-8 included) as they are.
void appendProtoString(std::string* out, std::string_view text) {
  out->push_back('"');
  for (char c : text) {
    // Where char is signed, UTF-8 bytes would be negative and pass the control-character test
    // below.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          // Always three octal digits, so a digit following in the text can't be read as part of
          // the escape: byte 0x1B becomes \033. The final 0 ends the string for append.
          const char octal[5] = {'\\', static_cast<char>('0' + (u >> 6)),
                                 static_cast<char>('0' + ((u >> 3) & 7)),
                                 static_cast<char>('0' + (u & 7)), 0};
          out->append(octal);
        } else {
          out->push_back(c);
        }
    }
  }
  out->push_back('"');
}

}  // namespace

// NaN and the infinities must be caught before appendShortest, which relies on finding an exponent
// in the digits. Negative zero compares equal to 0 and is written without its sign.
void appendValue(std::string* out, double value) {
  if (value == 1) {
    out->push_back('1');
  } else if (value == 0) {
    out->push_back('0');
  } else if (value == -1) {
    out->append("-1");
  } else if (std::isnan(value)) {
    out->append("NaN");
  } else if (std::isinf(value)) {
    out->append(value > 0 ? "+Inf" : "-Inf");
  } else {
    appendShortest(out, value);
  }
}

void writeText(std::span<const Family> families, std::string* out) {
  // A guess at the output size that takes the first sample of each family as typical. It only
  // saves reallocations; a wrong guess doesn't change the text.
  size_t estimate = 0;
  for (const auto& f : families) {
    estimate += 2 * f.name.size() + f.help.size() + 32;
    if (!f.metrics.empty()) {
      size_t first = f.name.size() + 16;
      for (const auto& l : f.metrics[0].labels) first += l.name.size() + l.value.size() + 4;
      estimate += first * f.metrics.size();
    }
  }
  out->reserve(out->size() + estimate + estimate / 8);

  for (const auto& f : families) {
    // The two header lines are written even for a family without samples.
    out->append("# HELP ").append(f.name).push_back(' ');
    appendEscaped(out, f.help, false);
    out->append("\n# TYPE ").append(f.name).push_back(' ');
    out->append(typeName(f.type)).push_back('\n');
    for (const auto& m : f.metrics) {
      out->append(f.name);
      if (!m.labels.empty()) {
        out->push_back('{');
        bool first = true;
        for (const auto& l : m.labels) {
          if (!first) out->push_back(',');
          first = false;
          out->append(l.name).append("=\"");
          appendEscaped(out, l.value, true);
          out->push_back('"');
        }
        out->push_back('}');
      }
      out->push_back(' ');
      appendValue(out, m.value);
      out->push_back('\n');
    }
  }
}

// A gauge of 3 with label a="b" gives label:<name:"a" value:"b" > gauge:<value:3 > with a trailing
// space.
std::string describeSample(const Metric& metric) {
  std::string out;
  for (const auto& l : metric.labels) {
    out.append("label:<name:");
    appendProtoString(&out, l.name);
    out.append(" value:");
    appendProtoString(&out, l.value);
    out.append(" > ");
  }
  switch (metric.type) {
    case ValueType::kCounter:
      out.append("counter:<value:");
      break;
    case ValueType::kGauge:
      out.append("gauge:<value:");
      break;
    case ValueType::kUntyped:
      out.append("untyped:<value:");
      break;
  }
  // Non-finite values are spelled in lower case here, unlike appendValue's NaN and +Inf, so they
  // are handled before it is called.
  if (std::isnan(metric.value)) {
    out.append("nan");
  } else if (std::isinf(metric.value)) {
    out.append(metric.value > 0 ? "inf" : "-inf");
  } else {
    appendValue(&out, metric.value);
  }
  out.append(" > ");
  return out;
}

}  // namespace atera::metrics
