#include "upstream/json_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace atera {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Page {
  AteraAlerts page;
  DecodeOutcome outcome;
};

Page decodePage(std::string_view body) {
  Page p;
  p.outcome = decodeJson(body, p.page);
  return p;
}

struct Lookup {
  esAteraAgent doc;
  DecodeOutcome outcome;
};

Lookup decodeAgent(std::string_view body) {
  Lookup l;
  l.outcome = decodeJson(body, l.doc);
  return l;
}

// The zero instant as the reader leaves an absent or unreadable time: no zone attached.
bool isZeroUtcInstant(const Instant& t) {
  return t.unixSeconds == kZeroInstantUnix && t.nanos == 0 && t.zone == nullptr;
}

const char* statusName(DecodeStatus s) {
  switch (s) {
    case DecodeStatus::kOk:
      return "kOk";
    case DecodeStatus::kSyntaxError:
      return "kSyntaxError";
    case DecodeStatus::kTypeProblem:
      return "kTypeProblem";
    case DecodeStatus::kStopped:
      return "kStopped";
  }
  return "?";
}

std::string nested(int depth, const std::string& inner) {
  // Alternates arrays and objects so that both kinds count towards the depth.
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    if (i % 2 == 0) {
      open += "[";
      close.insert(0, "]");
    } else {
      open += "{\"k\":";
      close.insert(0, "}");
    }
  }
  return open + inner + close;
}

// --- Syntax check ---------------------------------------------------------------------------

TEST(JsonReaderTest, BodyFailingTheSyntaxCheckFillsNothing) {
  // Each body starts with members a streaming reader would already have filled, so only an
  // up-front check leaves the record empty.
  const std::string head = R"({"totalPages":3,"items":[{"AlertID":1,"Title":"t"}],"prevLink":)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty body", ""},
      {"whitespace only", " \t\r\n"},
      {"text after the value", head + R"("x"} x)"},
      {"second value", head + R"("x"} {})"},
      {"comma after the value", head + R"("x"},)"},
      {"form feed is no whitespace", head + "\"x\"}\f"},
      {"NUL after the value", head + std::string("\"x\"}\0", 5)},
      {"raw tab in a string", head + "\"a\tb\"}"},
      {"raw line feed in a string", head + "\"a\nb\"}"},
      {"raw 0x1F in a string", head + "\"a\x1f\"}"},
      {"unknown escape", head + R"("a\x41"})"},
      {"escaped single quote", head + R"("it\'s"})"},
      {"short unicode escape", head + R"("\u12"})"},
      {"non-hex unicode escape", head + R"("\u12G4"})"},
      {"upper-case U escape", head + R"("\U0041"})"},
      {"unterminated string", head + R"("abc})"},
      {"leading zero", head + "01}"},
      {"negative leading zero", head + "-01}"},
      {"plus sign", head + "+1}"},
      {"point without digits after", head + "1.}"},
      {"point without digits before", head + ".5}"},
      {"exponent without digits", head + "1e}"},
      {"exponent sign without digits", head + "1e+}"},
      {"point then exponent", head + "1.e5}"},
      {"lone minus", head + "-}"},
      {"minus then space", head + "- 1}"},
      {"hexadecimal", head + "0x10}"},
      {"NaN", head + "NaN}"},
      {"Infinity", head + "Infinity}"},
      {"truncated literal", head + "tru}"},
      {"literal with tail", head + "nullx}"},
      {"capital literal", head + "True}"},
      {"trailing comma in array", R"({"totalPages":3,"items":[{"AlertID":1},]})"},
      {"trailing comma in object", R"({"totalPages":3,"page":1,})"},
      {"missing colon", R"({"totalPages":3,"page" 1})"},
      {"missing comma", R"({"totalPages":3 "page":1})"},
      {"single-quoted key", R"({"totalPages":3,'page':1})"},
      {"bare key", R"({"totalPages":3,page:1})"},
      {"unclosed object", R"({"totalPages":3)"},
      {"unclosed array", R"({"totalPages":3,"items":[{}})"},
      {"mismatched bracket", R"({"totalPages":3,"items":[}})"},
      {"comment", R"({"totalPages":3 /* c */})"},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    Page p = decodePage(body);
    EXPECT_EQ(p.outcome.status, DecodeStatus::kSyntaxError) << statusName(p.outcome.status);
    EXPECT_EQ(p.page.TotalPages, 0);
    EXPECT_THAT(p.page.Items, IsEmpty());
    EXPECT_EQ(p.page.PrevLink, "");
  }

  // The agent lookup: a well-formed "_source" before the fault still yields no OS type.
  Lookup l = decodeAgent(R"({"found":true,"_source":{"OSType":"Server"}} trailing)");
  EXPECT_EQ(l.outcome.status, DecodeStatus::kSyntaxError);
  EXPECT_EQ(l.doc.Source.OSType, "");
  EXPECT_FALSE(l.doc.Found);
}

TEST(JsonReaderTest, BodyPassingTheSyntaxCheckIsDecoded) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"surrounding whitespace", " \t\r\n{\"totalPages\":3} \t\r\n"},
      {"numbers of every form in unknown members",
       R"({"a":[0,-0,12,-12,0.5,-0.5,1e5,1E+5,1e-5,1.25e10,0e0,123456789012345678901234567890],"totalPages":3})"},
      {"every escape in unknown members",
       R"({"a":"\"\\\/\b\f\n\r\t\u0041\u00e9\uD83D\uDE00","totalPages":3})"},
      {"invalid UTF-8 bytes", "{\"a\":\"\xff\xfe\xc0\x80\xed\xa0\x80\",\"totalPages\":3}"},
      {"DEL and high bytes raw in a string", "{\"a\":\"\x7f\x80\",\"totalPages\":3}"},
      {"empty containers", R"({"a":{},"b":[],"c":[{}],"totalPages":3})"},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    Page p = decodePage(body);
    EXPECT_EQ(p.outcome.status, DecodeStatus::kOk) << p.outcome.detail;
    EXPECT_EQ(p.page.TotalPages, 3);
  }
}

TEST(JsonReaderTest, NestingOfTenThousandPassesAndOneMoreFails) {
  // The outer object counts as the first level.
  const std::string pass = R"({"totalPages":3,"deep":)" + nested(9999, "1") + "}";
  Page p = decodePage(pass);
  EXPECT_EQ(p.outcome.status, DecodeStatus::kOk) << p.outcome.detail;
  EXPECT_EQ(p.page.TotalPages, 3);

  const std::string fail = R"({"totalPages":3,"deep":)" + nested(10000, "1") + "}";
  p = decodePage(fail);
  EXPECT_EQ(p.outcome.status, DecodeStatus::kSyntaxError);
  EXPECT_EQ(p.page.TotalPages, 0);

  // Empty innermost containers count too.
  p = decodePage(nested(9999, "[]"));
  EXPECT_EQ(p.outcome.status, DecodeStatus::kTypeProblem) << "a top-level array";
  p = decodePage(nested(10000, "[]"));
  EXPECT_EQ(p.outcome.status, DecodeStatus::kSyntaxError);

  // Deep nesting inside a matched list: the element is skipped as a type problem.
  const std::string inList =
      R"({"items":[)" + nested(9998, "0") + R"(,{"AlertID":7}],"totalPages":3})";
  p = decodePage(inList);
  EXPECT_EQ(p.outcome.status, DecodeStatus::kTypeProblem);
  ASSERT_EQ(p.page.Items.size(), 2u);
  EXPECT_EQ(p.page.Items[1].AlertID, 7);
  EXPECT_EQ(p.page.TotalPages, 3);
}

// --- Top level and member matching ----------------------------------------------------------

TEST(JsonReaderTest, TopLevelValueKinds) {
  const struct {
    const char* body;
    DecodeStatus status;
  } cases[] = {
      {"{}", DecodeStatus::kOk},
      {"null", DecodeStatus::kOk},
      {"\"text\"", DecodeStatus::kTypeProblem},
      {"12", DecodeStatus::kTypeProblem},
      {"true", DecodeStatus::kTypeProblem},
      {"[{\"totalPages\":3}]", DecodeStatus::kTypeProblem},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Page p = decodePage(c.body);
    EXPECT_EQ(p.outcome.status, c.status) << statusName(p.outcome.status);
    EXPECT_EQ(p.page.TotalPages, 0);
    EXPECT_THAT(p.page.Items, IsEmpty());
    Lookup l = decodeAgent(c.body);
    EXPECT_EQ(l.outcome.status, c.status) << statusName(l.outcome.status);
    EXPECT_EQ(l.doc.Source.OSType, "");
  }
}

TEST(JsonReaderTest, KeysMatchExactlyOrIgnoringCase) {
  // Each key is tried on a page ("totalPages") or inside an alert ("TicketID", "Source").
  const struct {
    const char* name;
    std::string body;
    bool filled;
  } cases[] = {
      {"exact", R"({"totalPages":5})", true},
      {"upper case", R"({"TOTALPAGES":5})", true},
      {"lower case", R"({"totalpages":5})", true},
      {"field name instead of key", R"({"TotalPages":5})", true},
      {"escaped letters", R"({"total\u0050ages":5})", true},
      {"escaped slash in name", R"({"total\/Pages":5})", false},
      {"underscore added", R"({"total_pages":5})", false},
      {"trailing space", R"({"totalPages ":5})", false},
      {"prefix only", R"({"totalPage":5})", false},
      {"longer", R"({"totalPagess":5})", false},
      {"empty key", R"({"":5})", false},
      {"Kelvin sign for k", R"({"items":[{"Tic\u212AetID":5}]})", true},
      {"Kelvin sign, lower-case hex", R"({"items":[{"Tic\u212aetID":5}]})", true},
      {"Kelvin sign as raw UTF-8",
       "{\"items\":[{\"Tic\xE2\x84\xAA"
       "etID\":5}]}",
       true},
      {"Kelvin sign for another letter", R"({"items":[{"\u212AicketID":5}]})", false},
      {"long s for s", R"({"items":[{"\u017Fource":"five"}]})", true},
      {"long s for S in page key", R"({"totalPage\u017F":5})", true},
      {"long s for another letter", R"({"items":[{"Title\u017F":"five"}]})", false},
      {"dotless i is not i", R"({"items":[{"T\u0131cketID":5}]})", false},
      {"full-width letter", R"({"items":[{"\uFF34icketID":5}]})", false},
      {"invalid byte in key", "{\"items\":[{\"Ticket\xffID\":5}]}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Page p = decodePage(c.body);
    EXPECT_EQ(p.outcome.status, DecodeStatus::kOk) << p.outcome.detail;
    bool filled = p.page.TotalPages == 5 ||
                  (!p.page.Items.empty() &&
                   (p.page.Items[0].TicketID == 5 || p.page.Items[0].Source == "five"));
    EXPECT_EQ(filled, c.filled);
  }
}

TEST(JsonReaderTest, EnvelopeKeysWithUnderscoresAndCase) {
  Lookup l = decodeAgent(
      R"({"_ID":"a","_Index":"atera-agents","FOUND":true,"_SOURCE":{"sfid":"x","SF_ID":"sf","DEVICEGUID":"g","appviewURL":"u","macaddresses":["m"]}})");
  EXPECT_EQ(l.outcome.status, DecodeStatus::kOk) << l.outcome.detail;
  EXPECT_EQ(l.doc.ID, "a");
  EXPECT_EQ(l.doc.Index, "atera-agents");
  EXPECT_TRUE(l.doc.Found);
  EXPECT_EQ(l.doc.Source.SfID, "sf");  // "sfid" is not "sf_id"
  EXPECT_EQ(l.doc.Source.DeviceGUID, "g");
  EXPECT_EQ(l.doc.Source.AppViewURL, "u");
  EXPECT_THAT(l.doc.Source.MACAddresses, ElementsAre("m"));
}

TEST(JsonReaderTest, UnknownMembersArePassedOverUnread) {
  // Badly formed times, wrong kinds and deep nesting inside members that match no field.
  const std::string body = R"({
    "meta": {"Created": "yesterday", "list": [{"Created": 12}, {"Created": "2021-07-14"}]},
    "items": [
      {"Extra": {"Created": "not a time", "Items": null}, "Title": "t",
       "Ignored": [[[[{"ArchivedDate": true}]]]], "Created ": "bad", "AlertID": 4}
    ],
    "totalPages": 2,
    "Creat": "bad",
    "deep": )" + nested(200, R"({"Created":"x"})") +
                           R"(
  })";
  Page p = decodePage(body);
  EXPECT_EQ(p.outcome.status, DecodeStatus::kOk) << p.outcome.detail;
  ASSERT_EQ(p.page.Items.size(), 1u);
  EXPECT_EQ(p.page.Items[0].Title, "t");
  EXPECT_EQ(p.page.Items[0].AlertID, 4);
  EXPECT_EQ(p.page.TotalPages, 2);
}

// --- Values into fields ---------------------------------------------------------------------

// One row per (field kind, JSON value kind): the field holds an earlier value from a first
// occurrence of the member, then a second occurrence carries the value under test; a member
// after it shows whether decoding went on.
TEST(JsonReaderTest, ValueKindsIntoFieldKinds) {
  const struct {
    const char* field;
    const char* first;
    const char* value;
    DecodeStatus status;
    const char* expected;  // the field afterwards, as text
  } cases[] = {
      // text
      {"Title", R"("old")", R"("new")", DecodeStatus::kOk, "new"},
      {"Title", R"("old")", R"("")", DecodeStatus::kOk, ""},
      {"Title", R"("old")", "7", DecodeStatus::kTypeProblem, "old"},
      {"Title", R"("old")", "true", DecodeStatus::kTypeProblem, "old"},
      {"Title", R"("old")", "null", DecodeStatus::kOk, "old"},
      {"Title", R"("old")", R"(["new"])", DecodeStatus::kTypeProblem, "old"},
      {"Title", R"("old")", R"({"a":"new"})", DecodeStatus::kTypeProblem, "old"},
      // integer
      {"Code", "1", "2", DecodeStatus::kOk, "2"},
      {"Code", "1", R"("2")", DecodeStatus::kTypeProblem, "1"},
      {"Code", "1", "false", DecodeStatus::kTypeProblem, "1"},
      {"Code", "1", "null", DecodeStatus::kOk, "1"},
      {"Code", "1", "[2]", DecodeStatus::kTypeProblem, "1"},
      {"Code", "1", R"({"a":2})", DecodeStatus::kTypeProblem, "1"},
      // boolean
      {"Archived", "true", "false", DecodeStatus::kOk, "false"},
      {"Archived", "false", "true", DecodeStatus::kOk, "true"},
      {"Archived", "true", R"("false")", DecodeStatus::kTypeProblem, "true"},
      {"Archived", "true", "0", DecodeStatus::kTypeProblem, "true"},
      {"Archived", "true", "null", DecodeStatus::kOk, "true"},
      {"Archived", "true", "[false]", DecodeStatus::kTypeProblem, "true"},
      {"Archived", "true", "{}", DecodeStatus::kTypeProblem, "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " = " + c.first + " then " + c.value);
    const std::string body = std::string(R"({"items":[{"Severity":"before",")") + c.field +
                             "\":" + c.first + ",\"" + c.field + "\":" + c.value +
                             R"(,"DeviceName":"after"}],"totalPages":2})";
    Page p = decodePage(body);
    EXPECT_EQ(p.outcome.status, c.status)
        << statusName(p.outcome.status) << " " << p.outcome.detail;
    ASSERT_EQ(p.page.Items.size(), 1u);
    const Alert& a = p.page.Items[0];
    std::string got;
    if (std::string_view(c.field) == "Title") got = a.Title;
    if (std::string_view(c.field) == "Code") got = std::to_string(a.Code);
    if (std::string_view(c.field) == "Archived") got = a.Archived ? "true" : "false";
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(a.Severity, "before");
    EXPECT_EQ(a.DeviceName, "after");
    EXPECT_EQ(p.page.TotalPages, 2);
  }
}

TEST(JsonReaderTest, ValueKindsIntoTextLists) {
  const struct {
    const char* value;
    DecodeStatus status;
    std::vector<std::string> expected;
  } cases[] = {
      {R"(["c"])", DecodeStatus::kOk, {"c"}},
      {R"(["c","d","e"])", DecodeStatus::kOk, {"c", "d", "e"}},
      {"[]", DecodeStatus::kOk, {}},
      {"null", DecodeStatus::kOk, {}},
      // A wrong-kind element keeps its place; a null element is left as it was.
      {R"(["c",1,null,"e"])", DecodeStatus::kTypeProblem, {"c", "b", "", "e"}},
      {R"("c")", DecodeStatus::kTypeProblem, {"a", "b"}},
      {"1", DecodeStatus::kTypeProblem, {"a", "b"}},
      {"true", DecodeStatus::kTypeProblem, {"a", "b"}},
      {R"({"0":"c"})", DecodeStatus::kTypeProblem, {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string body =
        std::string(R"({"_source":{"OS":"before","MacAddresses":["a","b"],"MacAddresses":)") +
        c.value + R"(,"OSType":"after"}})";
    Lookup l = decodeAgent(body);
    EXPECT_EQ(l.outcome.status, c.status) << statusName(l.outcome.status);
    EXPECT_EQ(l.doc.Source.MACAddresses, c.expected);
    EXPECT_EQ(l.doc.Source.OS, "before");
    EXPECT_EQ(l.doc.Source.OSType, "after");
  }
}

TEST(JsonReaderTest, ValueKindsIntoRecordsAndTheEmptyObject) {
  const struct {
    const char* name;
    std::string body;
    DecodeStatus status;
    const char* osType;
    const char* os;
  } cases[] = {
      {"_source object", R"({"_source":{"OS":"w","OSType":"Server"},"found":true})",
       DecodeStatus::kOk, "Server", "w"},
      {"_source null", R"({"_source":null,"found":true})", DecodeStatus::kOk, "", ""},
      {"_source string", R"({"_source":"{}","found":true})", DecodeStatus::kTypeProblem, "", ""},
      {"_source number", R"({"_source":1,"found":true})", DecodeStatus::kTypeProblem, "", ""},
      {"_source array", R"({"_source":[{"OSType":"Server"}],"found":true})",
       DecodeStatus::kTypeProblem, "", ""},
      {"HardwareDisks object",
       R"({"_source":{"OS":"w","HardwareDisks":{"Created":"bad","x":[1,{"y":null}]},"OSType":"Server"},"found":true})",
       DecodeStatus::kOk, "Server", "w"},
      {"HardwareDisks empty object",
       R"({"_source":{"OS":"w","HardwareDisks":{},"OSType":"Server"},"found":true})",
       DecodeStatus::kOk, "Server", "w"},
      {"HardwareDisks null",
       R"({"_source":{"OS":"w","HardwareDisks":null,"OSType":"Server"},"found":true})",
       DecodeStatus::kOk, "Server", "w"},
      {"HardwareDisks array",
       R"({"_source":{"OS":"w","HardwareDisks":[{"Drive":"C:"}],"OSType":"Server"},"found":true})",
       DecodeStatus::kTypeProblem, "Server", "w"},
      {"HardwareDisks string",
       R"({"_source":{"OS":"w","HardwareDisks":"C:","OSType":"Server"},"found":true})",
       DecodeStatus::kTypeProblem, "Server", "w"},
      {"HardwareDisks true",
       R"({"_source":{"OS":"w","HardwareDisks":true,"OSType":"Server"},"found":true})",
       DecodeStatus::kTypeProblem, "Server", "w"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lookup l = decodeAgent(c.body);
    EXPECT_EQ(l.outcome.status, c.status) << statusName(l.outcome.status);
    EXPECT_EQ(l.doc.Source.OSType, c.osType);
    EXPECT_EQ(l.doc.Source.OS, c.os);
    EXPECT_TRUE(l.doc.Found);
  }
}

TEST(JsonReaderTest, IntegersMustBeWholeAndInRange) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    const char* value;
    int64_t expected;
    DecodeStatus status;
  } cases[] = {
      {"12", 12, DecodeStatus::kOk},
      {"-12", -12, DecodeStatus::kOk},
      {"0", 0, DecodeStatus::kOk},
      {"-0", 0, DecodeStatus::kOk},
      {"9223372036854775807", kMax, DecodeStatus::kOk},
      {"-9223372036854775808", kMin, DecodeStatus::kOk},
      {"9223372036854775808", 0, DecodeStatus::kTypeProblem},
      {"-9223372036854775809", 0, DecodeStatus::kTypeProblem},
      {"18446744073709551616", 0, DecodeStatus::kTypeProblem},
      {"\"12\"", 0, DecodeStatus::kTypeProblem},
      {"12.0", 0, DecodeStatus::kTypeProblem},
      {"12.5", 0, DecodeStatus::kTypeProblem},
      {"1e2", 0, DecodeStatus::kTypeProblem},
      {"1E2", 0, DecodeStatus::kTypeProblem},
      {"0e0", 0, DecodeStatus::kTypeProblem},
      {"null", 0, DecodeStatus::kOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string body = std::string(R"({"items":[{"Title":"before","AlertID":)") + c.value +
                             R"(,"Severity":"after","Code":3}],"totalPages":2})";
    Page p = decodePage(body);
    EXPECT_EQ(p.outcome.status, c.status) << statusName(p.outcome.status);
    ASSERT_EQ(p.page.Items.size(), 1u);
    EXPECT_EQ(p.page.Items[0].AlertID, c.expected);
    EXPECT_EQ(p.page.Items[0].Title, "before");
    EXPECT_EQ(p.page.Items[0].Severity, "after");
    EXPECT_EQ(p.page.Items[0].Code, 3);
    EXPECT_EQ(p.page.TotalPages, 2);
  }
}

// --- Strings --------------------------------------------------------------------------------

TEST(JsonReaderTest, StringsAreUnescapedAndRepairedToUtf8) {
  const std::string kFFFD = "\xEF\xBF\xBD";
  const std::string kGrin = "\xF0\x9F\x98\x80";  // U+1F600
  const struct {
    const char* name;
    std::string raw;
    std::string expected;
  } cases[] = {
      {"plain", "Disk full", "Disk full"},
      {"valid two-byte", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"valid four-byte", kGrin, kGrin},
      {"simple escapes", R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {"unicode escapes", R"(\u0041\u00e9\u00E9\u20AC)", "A\xC3\xA9\xC3\xA9\xE2\x82\xAC"},
      {"escaped NUL", R"(a\u0000b)", std::string("a\0b", 3)},
      {"surrogate pair", R"(\uD83D\uDE00)", kGrin},
      {"surrogate pair, lower-case hex", R"(\ud83d\ude00)", kGrin},
      {"lone high surrogate", R"(a\uD83Db)", "a" + kFFFD + "b"},
      {"high surrogate at the end", R"(a\uD83D)", "a" + kFFFD},
      {"high surrogate then other escape", R"(\uD83D\u0041)", kFFFD + "A"},
      {"high surrogate then newline escape", R"(\uD83D\n)", kFFFD + "\n"},
      {"two high surrogates then low", R"(\uD83D\uD83D\uDE00)", kFFFD + kGrin},
      {"lone low surrogate", R"(\uDE00x)", kFFFD + "x"},
      {"low then high surrogate", R"(\uDE00\uD83D)", kFFFD + kFFFD},
      {"invalid byte",
       "a\xFF"
       "b",
       "a" + kFFFD + "b"},
      {"continuation byte alone", "\x80", kFFFD},
      {"truncated three-byte sequence", "\xE2\x82x", kFFFD + kFFFD + "x"},
      {"truncated at the end", "ab\xC3", "ab" + kFFFD},
      {"overlong NUL", "\xC0\x80", kFFFD + kFFFD},
      {"overlong three-byte", "\xE0\x80\xAF", kFFFD + kFFFD + kFFFD},
      {"encoded surrogate", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      {"F5 lead byte", "\xF5\x80\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      {"invalid then valid", "\xFF\xC3\xA9", kFFFD + "\xC3\xA9"},
      {"escape next to invalid byte", "\xFF\\n", kFFFD + "\n"},
      {"raw U+FFFD stays", kFFFD, kFFFD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Page p = decodePage(R"({"items":[{"Title":")" + c.raw + R"("}]})");
    ASSERT_EQ(p.outcome.status, DecodeStatus::kOk) << p.outcome.detail;
    ASSERT_EQ(p.page.Items.size(), 1u);
    EXPECT_EQ(p.page.Items[0].Title, c.expected);
  }
}

// --- Times ----------------------------------------------------------------------------------

TEST(JsonReaderTest, TimesInRfc3339Form) {
  const struct {
    const char* raw;
    int64_t unix;
    int32_t nanos;
    int32_t offset;  // of the zone kept for display; 0 also for UTC
  } cases[] = {
      {"2021-07-14T09:05:00Z", 1626253500, 0, 0},
      {"2021-07-14T09:05:00.25Z", 1626253500, 250000000, 0},
      {"2021-07-14T09:05:00,25Z", 1626253500, 250000000, 0},
      {"2021-07-14T09:05:00.000000001Z", 1626253500, 1, 0},
      {"2021-07-14T09:05:00.123456789Z", 1626253500, 123456789, 0},
      // More than nine fraction digits: the first nine are kept.
      {"2021-07-14T09:05:00.1234567899Z", 1626253500, 123456789, 0},
      {"2021-07-14T9:05:00Z", 1626253500, 0, 0},
      {"2021-07-14T0:00:00Z", 1626220800, 0, 0},
      {"2021-07-14T09:05:00+02:00", 1626246300, 0, 7200},
      {"2021-07-14T09:05:00-05:30", 1626273300, 0, -19800},
      {"2021-07-14T09:05:00+23:59", 1626253500 - 86340, 0, 86340},
      {"2020-02-29T00:00:00Z", 1582934400, 0, 0},
      {"2000-02-29T23:59:59Z", 951868799, 0, 0},
      {"0001-01-01T00:00:00Z", kZeroInstantUnix, 0, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    Page p = decodePage(std::string(R"({"items":[{"Title":"t","Created":")") + c.raw +
                        R"(","Severity":"s"}],"totalPages":2})");
    EXPECT_EQ(p.outcome.status, DecodeStatus::kOk) << p.outcome.detail;
    ASSERT_EQ(p.page.Items.size(), 1u);
    const Instant& t = p.page.Items[0].Created;
    EXPECT_EQ(t.unixSeconds, c.unix);
    EXPECT_EQ(t.nanos, c.nanos);
    const int32_t shown = t.zone ? t.zone->lookup(t.unixSeconds).offset : 0;
    EXPECT_EQ(shown, c.offset);
    EXPECT_EQ(p.page.Items[0].Severity, "s");
    EXPECT_EQ(p.page.TotalPages, 2);
  }
}

TEST(JsonReaderTest, UnreadableTimeStopsTheWholePage) {
  const char* kBad[] = {
      "2021-07-14T09:05:00",   // no zone
      "2021-07-14 09:05:00Z",  // space
      "2021-07-14t09:05:00Z",  // lower-case t
      "2021-07-14T09:05:00z",  // lower-case z
      "2021-07-14T09:05:60Z",  // leap second
      "2021-07-14T09:60:00Z",
      "2021-07-14T24:00:00Z",
      "2021-07-14T009:05:00Z",
      "2021-07-14T09:5:00Z",
      "2021-07-14T09:05:0Z",
      "2021-02-29T00:00:00Z",  // not a leap year
      "1900-02-29T00:00:00Z",
      "2021-04-31T00:00:00Z",
      "2021-13-01T00:00:00Z",
      "2021-00-10T00:00:00Z",
      "2021-07-00T00:00:00Z",
      "2021-7-14T09:05:00Z",
      "21-07-14T09:05:00Z",
      "+2021-07-14T09:05:00Z",
      "2021-07-14T09:05:00Zx",  // trailing characters
      "2021-07-14T09:05:00Z ",
      " 2021-07-14T09:05:00Z",
      "2021-07-14T09:05:00.Z",  // empty fraction
      "2021-07-14T09:05:00.5",
      "2021-07-14T09:05:00+0200",
      "2021-07-14T09:05:00+02",
      "2021-07-14T09:05:00+2:00",
      "2021-07-14T09:05:00+24:00",
      "2021-07-14T09:05:00+02:60",
      "2021-07-14T09:05:00 +02:00",
      R"(2021-07-14T09:05:00\u005A)",  // escapes are not resolved
      R"(2021-07-14\u005409:05:00Z)",
      "2021-07-14",
      "",
  };
  for (const char* raw : kBad) {
    SCOPED_TRACE(raw);
    Page p = decodePage(std::string(R"({"page":1,"items":[{"AlertID":1,"Title":"a"},)") +
                        R"({"AlertID":2,"Title":"b","Created":")" + raw +
                        R"(","Severity":"x"},{"AlertID":3}],"totalPages":4,"nextLink":"n"})");
    EXPECT_EQ(p.outcome.status, DecodeStatus::kStopped) << statusName(p.outcome.status);
    ASSERT_EQ(p.page.Items.size(), 2u);
    EXPECT_EQ(p.page.Items[0].AlertID, 1);
    EXPECT_EQ(p.page.Items[1].AlertID, 2);
    EXPECT_EQ(p.page.Items[1].Title, "b");
    EXPECT_EQ(p.page.Items[1].Severity, "");
    EXPECT_TRUE(isZeroUtcInstant(p.page.Items[1].Created));
    EXPECT_EQ(p.page.Page, 1);
    EXPECT_EQ(p.page.TotalPages, 0);
    EXPECT_EQ(p.page.NextLink, "");
  }
}

TEST(JsonReaderTest, TimeFieldValueKinds) {
  const std::string kFirst = R"("2021-07-14T09:05:00Z")";
  const struct {
    const char* value;
    DecodeStatus status;
    bool zero;          // else the first occurrence's instant
    const char* newer;  // a later valid time, when it fills
  } cases[] = {
      {"null", DecodeStatus::kOk, false, nullptr},
      {R"("2023-03-01T10:00:00Z")", DecodeStatus::kOk, false, "2023-03-01T10:00:00Z"},
      {"1626253500", DecodeStatus::kStopped, true, nullptr},
      {"true", DecodeStatus::kStopped, true, nullptr},
      {"[]", DecodeStatus::kStopped, true, nullptr},
      {R"(["2021-07-14T09:05:00Z"])", DecodeStatus::kStopped, true, nullptr},
      {"{}", DecodeStatus::kStopped, true, nullptr},
      {R"("bad")", DecodeStatus::kStopped, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Page p = decodePage(R"({"items":[{"Title":"t","Created":)" + kFirst + R"(,"Created":)" +
                        c.value + R"(,"Severity":"s"}],"totalPages":2})");
    EXPECT_EQ(p.outcome.status, c.status) << statusName(p.outcome.status);
    ASSERT_EQ(p.page.Items.size(), 1u);
    const Alert& a = p.page.Items[0];
    EXPECT_EQ(a.Title, "t");
    if (c.zero) {
      EXPECT_TRUE(isZeroUtcInstant(a.Created));
      EXPECT_EQ(a.Severity, "");
      EXPECT_EQ(p.page.TotalPages, 0);
    } else {
      EXPECT_EQ(a.Created.unixSeconds, c.newer ? 1677664800 : 1626253500);
      EXPECT_EQ(a.Severity, "s");
      EXPECT_EQ(p.page.TotalPages, 2);
    }
  }
}

TEST(JsonReaderTest, StopKeepsWhatCameBeforeInTheDocument) {
  // "totalPages" before "items" is kept; a stop in an earlier type problem's page still
  // reports the stop.
  Page p = decodePage(
      R"({"totalPages":4,"items":[{"AlertID":"x","Title":"a","ArchivedDate":"2021-07-14"}],"page":2})");
  EXPECT_EQ(p.outcome.status, DecodeStatus::kStopped);
  EXPECT_EQ(p.page.TotalPages, 4);
  EXPECT_EQ(p.page.Page, 0);
  ASSERT_EQ(p.page.Items.size(), 1u);
  EXPECT_EQ(p.page.Items[0].Title, "a");

  // Absent or null times leave the zero instant without stopping.
  p = decodePage(R"({"items":[{"Title":"a"},{"Created":null,"Title":"b"}],"totalPages":4})");
  EXPECT_EQ(p.outcome.status, DecodeStatus::kOk);
  ASSERT_EQ(p.page.Items.size(), 2u);
  EXPECT_TRUE(isZeroUtcInstant(p.page.Items[0].Created));
  EXPECT_TRUE(isZeroUtcInstant(p.page.Items[1].Created));
  EXPECT_EQ(p.page.TotalPages, 4);

  // The agent lookup: an unreadable time before "OSType" leaves the OS type empty; after it,
  // the OS type is kept; the envelope's later members are lost either way.
  const struct {
    const char* name;
    const char* source;
    const char* osType;
  } cases[] = {
      {"LastRebootTime before", R"({"LastRebootTime":"2021-07-14","OSType":"Server"})", ""},
      {"Created before", R"({"Created":12,"OSType":"Server"})", ""},
      {"Modified before", R"({"Modified":"2021-07-14T09:05:00","OSType":"Server"})", ""},
      {"LastPatchManagementReceived before",
       R"({"LastPatchManagementReceived":"x","OSType":"Server"})", ""},
      {"time after", R"({"OSType":"Server","LastRebootTime":"2021-07-14"})", "Server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lookup l =
        decodeAgent(std::string(R"({"_id":"g","_source":)") + c.source + R"(,"found":true})");
    EXPECT_EQ(l.outcome.status, DecodeStatus::kStopped);
    EXPECT_EQ(l.doc.ID, "g");
    EXPECT_EQ(l.doc.Source.OSType, c.osType);
    EXPECT_FALSE(l.doc.Found);
  }
}

// --- Lists and repeated members -------------------------------------------------------------

TEST(JsonReaderTest, ItemsOfEveryKind) {
  const struct {
    const char* items;  // the member, or "" when absent
    DecodeStatus status;
  } cases[] = {
      {R"("items":null,)", DecodeStatus::kOk},
      {R"("items":[],)", DecodeStatus::kOk},
      {"", DecodeStatus::kOk},
      {R"("items":{"AlertID":1},)", DecodeStatus::kTypeProblem},
      {R"("items":"[]",)", DecodeStatus::kTypeProblem},
      {R"("items":1,)", DecodeStatus::kTypeProblem},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.items);
    Page p = decodePage(std::string("{") + c.items + R"("totalPages":2})");
    EXPECT_EQ(p.outcome.status, c.status) << statusName(p.outcome.status);
    EXPECT_THAT(p.page.Items, IsEmpty());
    EXPECT_EQ(p.page.TotalPages, 2);
  }

  // Elements of the wrong kind keep their place as empty alerts.
  Page p = decodePage(R"({"items":[{"AlertID":1},null,7,"x",[{"AlertID":9}],true,{"AlertID":4}]})");
  EXPECT_EQ(p.outcome.status, DecodeStatus::kTypeProblem);
  ASSERT_EQ(p.page.Items.size(), 7u);
  EXPECT_EQ(p.page.Items[0].AlertID, 1);
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(p.page.Items[i].AlertID, 0);
    EXPECT_EQ(p.page.Items[i].Title, "");
    EXPECT_TRUE(isZeroUtcInstant(p.page.Items[i].Created));
  }
  EXPECT_EQ(p.page.Items[6].AlertID, 4);
}

TEST(JsonReaderTest, RepeatedMembersDecodeOnTopOfEachOther) {
  // A repeated list decodes over the elements already there and takes the later length.
  Page p = decodePage(
      R"({"items":[{"AlertID":1,"Title":"a"},{"AlertID":2}],"items":[{"Severity":"s"}]})");
  EXPECT_EQ(p.outcome.status, DecodeStatus::kOk);
  ASSERT_EQ(p.page.Items.size(), 1u);
  EXPECT_EQ(p.page.Items[0].AlertID, 1);
  EXPECT_EQ(p.page.Items[0].Title, "a");
  EXPECT_EQ(p.page.Items[0].Severity, "s");

  p = decodePage(R"({"items":[{"AlertID":1}],"items":[{"Title":"x"},{"AlertID":2}]})");
  ASSERT_EQ(p.page.Items.size(), 2u);
  EXPECT_EQ(p.page.Items[0].AlertID, 1);
  EXPECT_EQ(p.page.Items[0].Title, "x");
  EXPECT_EQ(p.page.Items[1].AlertID, 2);

  p = decodePage(R"({"items":[{"AlertID":1}],"items":[]})");
  EXPECT_THAT(p.page.Items, IsEmpty());
  p = decodePage(R"({"items":[{"AlertID":1}],"items":null})");
  EXPECT_THAT(p.page.Items, IsEmpty());

  // A repeated nested record is refilled member by member.
  Lookup l = decodeAgent(
      R"({"_source":{"OS":"Windows","OSType":"Server","Memory":8},"_source":{"OSType":"Work Station","Memory":null},"_source":null})");
  EXPECT_EQ(l.outcome.status, DecodeStatus::kOk);
  EXPECT_EQ(l.doc.Source.OS, "Windows");
  EXPECT_EQ(l.doc.Source.OSType, "Work Station");
  EXPECT_EQ(l.doc.Source.Memory, 8);

  // Scalars: the last occurrence that fills wins, whatever letter case it uses.
  p = decodePage(
      R"({"totalPages":1,"TOTALPAGES":2,"totalpages":null,"prevLink":"a","PrevLink":"b"})");
  EXPECT_EQ(p.page.TotalPages, 2);
  EXPECT_EQ(p.page.PrevLink, "b");
}

// --- Whole documents ------------------------------------------------------------------------

TEST(JsonReaderTest, RecordedListingPageFillsEveryField) {
  const std::string body =
      testing::readFile(testing::sourceDir() / "tests/testdata/json/alerts_page.json");
  ASSERT_FALSE(body.empty());
  Page p = decodePage(body);
  ASSERT_EQ(p.outcome.status, DecodeStatus::kOk) << p.outcome.detail;
  EXPECT_EQ(p.page.TotalItemCount, 52);
  EXPECT_EQ(p.page.Page, 1);
  EXPECT_EQ(p.page.ItemsInPage, 2);
  EXPECT_EQ(p.page.TotalPages, 26);
  EXPECT_EQ(p.page.PrevLink, "");
  EXPECT_EQ(p.page.NextLink, "https://app.atera.com/api/v3/alerts?page=2&itemsInPage=2");
  ASSERT_EQ(p.page.Items.size(), 2u);

  const Alert& a = p.page.Items[0];
  EXPECT_EQ(a.AlertID, 4417);
  EXPECT_EQ(a.Code, 3);
  EXPECT_EQ(a.Source, "Disk");
  EXPECT_EQ(a.Title, "Disk C: free space below 10%");
  EXPECT_EQ(a.Severity, "Warning");
  EXPECT_EQ(a.Created.unixSeconds, 1677664800);
  EXPECT_EQ(a.Created.zone, nullptr);
  EXPECT_EQ(a.SnoozedEndDate.unixSeconds, 1677751200);
  EXPECT_EQ(a.SnoozedEndDate.nanos, 500000000);
  EXPECT_EQ(a.DeviceGUID, "6f1c2c9e-6a4e-4bb8-9f0e-2b0f3b1f7a11");
  EXPECT_EQ(a.AdditionalInfo, "C: 9.2 GB free of 120 GB");
  EXPECT_FALSE(a.Archived);
  EXPECT_EQ(a.AlertCategoryID, "Hardware");
  EXPECT_EQ(a.ArchivedDate.unixSeconds, 1677839415);
  ASSERT_NE(a.ArchivedDate.zone, nullptr);
  EXPECT_EQ(a.ArchivedDate.zone->lookup(a.ArchivedDate.unixSeconds).offset, 3600);
  EXPECT_EQ(a.TicketID, 991);
  EXPECT_EQ(a.AlertMessage, "Free disk space is below the threshold");
  EXPECT_EQ(a.DeviceName, "PC-ACCUEIL-01");
  EXPECT_EQ(a.CustomerID, 12);
  EXPECT_EQ(a.BusinessNumber, "FR-0042");
  EXPECT_EQ(a.CustomerName, "Cabinet Martin");
  EXPECT_EQ(a.FolderID, 7);
  EXPECT_EQ(a.OSType, "Work Station");
  EXPECT_EQ(a.PollingCyclesCount, 5);

  const Alert& b = p.page.Items[1];
  EXPECT_EQ(b.AlertID, 4418);
  EXPECT_EQ(b.Created.unixSeconds, 1675252800);
  EXPECT_EQ(b.Created.nanos, 123456789);
  EXPECT_TRUE(isZeroUtcInstant(b.SnoozedEndDate));
  EXPECT_TRUE(b.Archived);
  EXPECT_TRUE(isZeroUtcInstant(b.ArchivedDate));
  EXPECT_EQ(b.OSType, "Server");
}

TEST(JsonReaderTest, RecordedAgentDocumentFillsEveryField) {
  const std::string body =
      testing::readFile(testing::sourceDir() / "tests/testdata/json/agent_document.json");
  ASSERT_FALSE(body.empty());
  Lookup l = decodeAgent(body);
  ASSERT_EQ(l.outcome.status, DecodeStatus::kOk) << l.outcome.detail;
  EXPECT_EQ(l.doc.Index, "atera-agents");
  EXPECT_EQ(l.doc.Type, "_doc");
  EXPECT_EQ(l.doc.ID, "6f1c2c9e-6a4e-4bb8-9f0e-2b0f3b1f7a11");
  EXPECT_EQ(l.doc.Version, 17);
  EXPECT_EQ(l.doc.SeqNo, 4211);
  EXPECT_EQ(l.doc.PrimaryTerm, 2);
  EXPECT_TRUE(l.doc.Found);

  const Agent& g = l.doc.Source;
  EXPECT_EQ(g.SfID, "sf-001");
  EXPECT_EQ(g.MachineID, "machine-001");
  EXPECT_EQ(g.BusinessNumber, "FR-0042");
  EXPECT_EQ(g.AgentID, 5001);
  EXPECT_EQ(g.DeviceGUID, "6f1c2c9e-6a4e-4bb8-9f0e-2b0f3b1f7a11");
  EXPECT_EQ(g.FolderID, 7);
  EXPECT_EQ(g.CustomerID, 12);
  EXPECT_EQ(g.CustomerName, "Cabinet Martin");
  EXPECT_EQ(g.AgentName, "PC-ACCUEIL-01");
  EXPECT_EQ(g.SystemName, "PC-ACCUEIL-01.local");
  EXPECT_EQ(g.MachineName, "PC-ACCUEIL-01");
  EXPECT_EQ(g.DomainName, "CABINET");
  EXPECT_EQ(g.CurrentLoggedUsers, "CABINET\\accueil");
  EXPECT_EQ(g.ComputerDescription, "Poste d'accueil");
  EXPECT_TRUE(g.Monitored);
  EXPECT_EQ(g.LastPatchManagementReceived.unixSeconds, 1677658500);
  EXPECT_EQ(g.AgentVersion, "1.8.4.2");
  EXPECT_TRUE(g.Favorite);
  EXPECT_EQ(g.ThresholdID, 3);
  EXPECT_EQ(g.MonitoredAgentID, 777);
  EXPECT_EQ(g.Created.unixSeconds, 1626246300);
  EXPECT_EQ(g.Modified.unixSeconds, 1677664800);
  EXPECT_EQ(g.Modified.nanos, 250000000);
  EXPECT_TRUE(g.Online);
  EXPECT_EQ(g.ReportedFromIP, "203.0.113.7");
  EXPECT_EQ(g.AppViewURL, "https://app.atera.com/new/agent/5001");
  EXPECT_EQ(g.Motherboard, "ASUSTeK PRIME B450M-A");
  EXPECT_EQ(g.Processor, "AMD Ryzen 5 3600");
  EXPECT_EQ(g.Memory, 16384);
  EXPECT_EQ(g.Display, "Radeon RX 570");
  EXPECT_EQ(g.Sound, "Realtek High Definition Audio");
  EXPECT_EQ(g.ProcessorCoresCount, 6);
  EXPECT_EQ(g.SystemDrive, "C:");
  EXPECT_EQ(g.ProcessorClock, "3600");
  EXPECT_EQ(g.Vendor, "ASUS");
  EXPECT_EQ(g.VendorSerialNumber, "SN-123456");
  EXPECT_EQ(g.VendorBrandModel, "PRIME B450M-A");
  EXPECT_EQ(g.ProductName, "Windows 10 Pro");
  EXPECT_THAT(g.MACAddresses, ElementsAre("00:1A:2B:3C:4D:5E", "00:1A:2B:3C:4D:5F"));
  EXPECT_THAT(g.IPAddresses, ElementsAre("192.168.1.20", "fe80::1"));
  EXPECT_EQ(g.OS, "Microsoft Windows 10 Pro");
  EXPECT_EQ(g.OSType, "Work Station");
  EXPECT_EQ(g.WindowsSerialNumber, "00330-80000-00000-AA123");
  EXPECT_EQ(g.Office, "Microsoft Office 2019");
  EXPECT_EQ(g.OfficeSP, "SP1");
  EXPECT_TRUE(g.OfficeOEM);
  EXPECT_EQ(g.OfficeSerialNumber, "OFF-987");
  EXPECT_EQ(g.OSNum, 10);
  EXPECT_EQ(g.LastRebootTime.unixSeconds, 1677639662);
  EXPECT_EQ(g.OSVersion, "10.0.19045");
  EXPECT_EQ(g.OSBuild, "19045");
  EXPECT_EQ(g.OfficeFullVersion, "16.0.10396.20023");
  EXPECT_EQ(g.LastLoginUser, "accueil");
  EXPECT_TRUE(g.RebootNeeded);
}

// The lookup's small record keeps only `_source.OSType` and passes over the rest unstored: for
// every body it must get the OS type and the outcome (status and the words of the first
// problem) of the whole document.
TEST(JsonReaderTest, LookupRecordAgreesWithTheWholeDocument) {
  const std::string kFFFD = "\xEF\xBF\xBD";
  const struct {
    const char* name;
    std::string body;
    DecodeStatus status;
    std::string osType;
  } cases[] = {
      // Found or not.
      {"found", R"({"_index":"atera-agents","_id":"g","found":true,"_source":{"OSType":"Server"}})",
       DecodeStatus::kOk, "Server"},
      {"not found", R"({"_index":"atera-agents","_type":"_doc","_id":"g","found":false})",
       DecodeStatus::kOk, ""},
      {"error answer", R"({"error":{"root_cause":[{"type":"x"}]},"status":401})", DecodeStatus::kOk,
       ""},
      {"found false with a source", R"({"found":false,"_source":{"OSType":"Server"}})",
       DecodeStatus::kOk, "Server"},
      {"missing OSType", R"({"found":true,"_source":{"OS":"Windows 11","Memory":8}})",
       DecodeStatus::kOk, ""},
      {"empty source", R"({"found":true,"_source":{}})", DecodeStatus::kOk, ""},
      {"source null", R"({"found":true,"_source":null})", DecodeStatus::kOk, ""},
      {"source a string", R"({"_source":"{\"OSType\":\"x\"}","found":true})",
       DecodeStatus::kTypeProblem, ""},
      {"source an array", R"({"_source":[{"OSType":"x"}]})", DecodeStatus::kTypeProblem, ""},
      {"top-level array", R"([{"_source":{"OSType":"x"}}])", DecodeStatus::kTypeProblem, ""},
      {"top-level null", "null", DecodeStatus::kOk, ""},
      {"syntax error after the source", R"({"_source":{"OSType":"x"}} x)",
       DecodeStatus::kSyntaxError, ""},
      // The OS type of odd kinds, and repeated.
      {"OSType a number", R"({"_source":{"OSType":7}})", DecodeStatus::kTypeProblem, ""},
      {"OSType null", R"({"_source":{"OSType":null}})", DecodeStatus::kOk, ""},
      {"OSType an object", R"({"_source":{"OSType":{"Name":"x"}}})", DecodeStatus::kTypeProblem,
       ""},
      {"OSType then a wrong kind", R"({"_source":{"OSType":"a","ostype":["b"]}})",
       DecodeStatus::kTypeProblem, "a"},
      {"OSType repeated in case", R"({"_source":{"OSType":"a","OSTYPE":"b"}})", DecodeStatus::kOk,
       "b"},
      {"source repeated", R"({"_source":{"OSType":"a"},"_source":{"OS":"w"},"_source":null})",
       DecodeStatus::kOk, "a"},
      // Members the small record does not keep, of the wrong kind: the same first problem.
      {"envelope text a number", R"({"_id":5,"_source":{"OSType":"x"}})",
       DecodeStatus::kTypeProblem, "x"},
      {"envelope integer a string", R"({"_version":"3","_source":{"OSType":"x"}})",
       DecodeStatus::kTypeProblem, "x"},
      {"envelope integer with a fraction", R"({"_seq_no":1.5,"_source":{"OSType":"x"}})",
       DecodeStatus::kTypeProblem, "x"},
      {"envelope integer out of range",
       R"({"_primary_term":9223372036854775808,"_source":{"OSType":"x"}})",
       DecodeStatus::kTypeProblem, "x"},
      {"found a string", R"({"found":"true","_source":{"OSType":"x"}})", DecodeStatus::kTypeProblem,
       "x"},
      {"source text an object", R"({"_source":{"OS":{"a":1},"OSType":"x"}})",
       DecodeStatus::kTypeProblem, "x"},
      {"source integer a boolean", R"({"_source":{"Memory":true,"OSType":"x"}})",
       DecodeStatus::kTypeProblem, "x"},
      {"source boolean a number", R"({"_source":{"Online":1,"OSType":"x"}})",
       DecodeStatus::kTypeProblem, "x"},
      {"address list a string", R"({"_source":{"MacAddresses":"m","OSType":"x"}})",
       DecodeStatus::kTypeProblem, "x"},
      {"address list element a number", R"({"_source":{"IpAddresses":["a",1,null],"OSType":"x"}})",
       DecodeStatus::kTypeProblem, "x"},
      {"address lists well formed",
       R"({"_source":{"IpAddresses":[],"MacAddresses":[ "a" , "b\"c" ],"OSType":"x"}})",
       DecodeStatus::kOk, "x"},
      {"hardware disks an array", R"({"_source":{"HardwareDisks":[{}],"OSType":"x"}})",
       DecodeStatus::kTypeProblem, "x"},
      {"two problems: the first is told",
       R"({"_source":{"Memory":"8","OS":1,"OSType":"x"},"found":"no"})", DecodeStatus::kTypeProblem,
       "x"},
      // Times: checked, never kept, and an unreadable one stops the walk where it stands.
      {"times well formed",
       R"({"_source":{"Created":"2021-07-14T09:05:00+02:00","Modified":"2023-03-01T10:00:00.25Z","LastRebootTime":null,"OSType":"x"}})",
       DecodeStatus::kOk, "x"},
      {"unreadable time before", R"({"_source":{"LastRebootTime":"2021-07-14","OSType":"x"}})",
       DecodeStatus::kStopped, ""},
      {"time a number before", R"({"_source":{"Created":1626253500,"OSType":"x"}})",
       DecodeStatus::kStopped, ""},
      {"unreadable time after", R"({"_source":{"OSType":"x","Modified":"yesterday"}})",
       DecodeStatus::kStopped, "x"},
      {"escaped time", R"({"_source":{"Created":"2021-07-14T09:05:00\u005A","OSType":"x"}})",
       DecodeStatus::kStopped, ""},
      {"type problem then stop", R"({"_id":1,"_source":{"OSType":"x","Created":"bad"}})",
       DecodeStatus::kStopped, "x"},
      // Escapes and member names.
      {"escaped OS type", R"({"_source":{"OSType":"Work\u0020Station \"2\""}})", DecodeStatus::kOk,
       "Work Station \"2\""},
      {"invalid UTF-8 in the OS type", "{\"_source\":{\"OSType\":\"a\xff\"}}", DecodeStatus::kOk,
       "a" + kFFFD},
      {"escaped member names", R"({"\u005fsource":{"OS\u0054ype":"x"}})", DecodeStatus::kOk, "x"},
      {"member names in another case", R"({"_SOURCE":{"ostype":"x"}})", DecodeStatus::kOk, "x"},
      {"long s in a kept name", R"({"_\u017Fource":{"OSType":"x"}})", DecodeStatus::kOk, "x"},
      {"near miss of the name", R"({"_source":{"OS_Type":"x","OSTypes":"y"}})", DecodeStatus::kOk,
       ""},
      {"escapes in skipped texts",
       R"({"_id":"a\"b\\","_source":{"OS":"\uD83D\uDE00\n","CustomerName":"\"","OSType":"x"}})",
       DecodeStatus::kOk, "x"},
      {"unknown members nested deep",
       R"({"meta":)" + nested(500, R"({"OSType":"no"})") +
           R"(,"_source":{"extra":[{"OSType":"no"}],"OSType":"x"}})",
       DecodeStatus::kOk, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    esAteraAgentOSType small;
    const DecodeOutcome smallOutcome = decodeJson(c.body, small);
    const Lookup whole = decodeAgent(c.body);
    EXPECT_EQ(smallOutcome.status, c.status)
        << statusName(smallOutcome.status) << " " << smallOutcome.detail;
    EXPECT_EQ(small.Source.OSType, c.osType);
    EXPECT_EQ(whole.outcome.status, smallOutcome.status);
    EXPECT_EQ(whole.outcome.detail, smallOutcome.detail);
    EXPECT_EQ(whole.doc.Source.OSType, small.Source.OSType);
  }

  // The recorded document, every member present.
  const std::string body =
      testing::readFile(testing::sourceDir() / "tests/testdata/json/agent_document.json");
  ASSERT_FALSE(body.empty());
  esAteraAgentOSType small;
  const DecodeOutcome outcome = decodeJson(body, small);
  EXPECT_EQ(outcome.status, DecodeStatus::kOk) << outcome.detail;
  EXPECT_EQ(small.Source.OSType, "Work Station");
}

TEST(JsonReaderTest, DecodesConcurrentlyWithoutSharedState) {
  const std::string body =
      testing::readFile(testing::sourceDir() / "tests/testdata/json/agent_document.json");
  ASSERT_FALSE(body.empty());
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::atomic<bool> go{false};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        esAteraAgent doc;
        DecodeOutcome o = decodeJson(body, doc);
        if (o.status != DecodeStatus::kOk || doc.Source.OSType != "Work Station" ||
            doc.Source.Created.unixSeconds != 1626246300 || doc.Source.Created.zone == nullptr ||
            doc.Source.Created.zone->lookup(1626246300).offset != 7200) {
          ++mismatches;
        }
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace atera
