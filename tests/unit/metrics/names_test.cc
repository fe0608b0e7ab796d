/*
 * Runs tables of strings through the metric-name, label-name and UTF-8 checks and through quote(),
 * and compares each result with the value written beside the input. The rows don't depend on one
 * another, and a SCOPED_TRACE names the one that failed.
 */
#include "metrics/names.h"

#include <gtest/gtest.h>

namespace atera::metrics {
namespace {

TEST(NamesTest, MetricNameRules) {
  struct Case {
    std::string name;
    bool valid;
  };
  // A colon may stand first and a double underscore may lead, both of which the label rules below
  // refuse. A digit may follow but not lead.
  const Case cases[] = {
      {"atera_alert", true}, {"a:b_c9", true}, {"_x", true},      {":x", true},
      {"Upper_Case", true},  {"", false},      {"9lives", false}, {"a-b", false},
      {"a b", false},        {"é", false},     {"a.b", false},    {"__reserved", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isValidMetricName(c.name), c.valid);
  }
}

TEST(NamesTest, LabelNameRules) {
  struct Case {
    std::string name;
    bool valid;
  };
  // One leading underscore passes but two don't, even with nothing after them: "_" is valid and
  // "__" isn't.
  const Case cases[] = {
      {"host", true}, {"_x", true},   {"a9", true},  {"", false},    {"9a", false},
      {"a:b", false}, {"__x", false}, {"__", false}, {"a-b", false}, {"_", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isValidLabelName(c.name), c.valid);
  }
}

TEST(NamesTest, Utf8Validity) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xC3\xA9", true},
      {"\xE2\x82\xAC", true},          // euro sign
      {"\xF0\x9F\x98\x80", true},      // emoji
      {"\xFF", false},                 // never valid
      {"\xC3", false},                 // truncated
      {"\xC0\xAF", false},             // overlong "/"
      {"\xED\xA0\x80", false},         // surrogate
      {"\xF4\x90\x80\x80", false},     // past U+10FFFF
      {"ok\x80", false},               // lone continuation byte
      {std::string("a\0b", 3), true},  // NUL is valid UTF-8
  };
  for (const auto& c : cases) {
    // Some inputs aren't valid UTF-8, so the trace shows them escaped.
    SCOPED_TRACE(quote(c.text));
    EXPECT_EQ(isValidUtf8(c.text), c.valid);
  }
}

TEST(NamesTest, QuoteEscapesLikeGo) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r", R"("\n\t\r")"},
      {"\x01\x7F", R"("\x01\x7f")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xFF", R"("\xff")"},
      {"\xC2\xA0", R"("\u00a0")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(quote(c.text), c.quoted);
  }
}

}  // namespace
}  // namespace atera::metrics
