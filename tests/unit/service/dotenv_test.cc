/*
 * Checks the .env parser line by line and then the steps that carry its result into the
 * environment. Most tests are tables handed to runCases(), which parses each text and compares the
 * ordered list of entries, or expects the whole file to be refused. Later tests cover the limits
 * on line length and total expansion. The last two check that applying entries leaves existing
 * variables alone and that loading a refused file changes nothing.
 */
#include "service/dotenv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support.h"

namespace atera {

// Readable failures: keys and values hold control bytes.
std::ostream& operator<<(std::ostream& os, const DotenvEntry& e) {
  // PrintToString quotes the strings and escapes control bytes. The operator stands in the
  // namespace of DotenvEntry, outside the unnamed one, so that googletest finds it by
  // argument-dependent lookup.
  return os << "{" << ::testing::PrintToString(e.key) << ", " << ::testing::PrintToString(e.value)
            << "}";
}

namespace {

using Entries = std::vector<DotenvEntry>;

struct ParseCase {
  const char* name;
  std::string text;
  std::optional<Entries> want;  // nullopt: the whole file is refused
};

void runCases(const std::vector<ParseCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseDotenv(c.text);
    // A mismatch ends the whole table here, so the comparison below doesn't reach into an empty
    // optional.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      // The vectors are compared in order, so the position of a key counts as well as its value.
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(DotenvTest, SplitsKeysAndValues) {
  // The first of '=' and ':' separates, so "A:b=c" gives the value "b=c" and the colons of an
  // address after '=' stay. Spaces around key and value are trimmed, but tabs are kept. A repeated
  // key takes the new value at its old position: A, B, A gives A with 3, then B.
  runCases({
      {"equals", "A=1", Entries{{"A", "1"}}},
      {"spaces around separator", "A = 1 ", Entries{{"A", "1"}}},
      {"colon separator", "A: 1", Entries{{"A", "1"}}},
      {"colon after equals stays in value", "URL=http://h:9200", Entries{{"URL", "http://h:9200"}}},
      {"colon before equals separates", "A:b=c", Entries{{"A", "b=c"}}},
      {"tab before separator stays in key", "PORT\t=1", Entries{{"PORT\t", "1"}}},
      {"tab after separator stays in value", "A=\t1", Entries{{"A", "\t1"}}},
      {"key and separator only", "A=", Entries{{"A", ""}}},
      {"colon only", "A:", Entries{{"A", ""}}},
      {"empty key kept for the apply step", "=v", Entries{{"", "v"}}},
      {"any byte in key", "a.b-c=1", Entries{{"a.b-c", "1"}}},
      {"later line wins, first position kept", "A=1\nB=2\nA=3", Entries{{"A", "3"}, {"B", "2"}}},
  });
}

TEST(DotenvTest, ExportPrefix) {
  // The prefix is cut from the very start of the line, with or without a blank after it: "exportA"
  // becomes "A", and "export" alone leaves an empty key. After a leading blank it is not
  // recognised and stays part of the key.
  runCases({
      {"export and blank", "export A=1", Entries{{"A", "1"}}},
      {"export glued to key", "exportA=1", Entries{{"A", "1"}}},
      {"export and several blanks", "export   A = 1", Entries{{"A", "1"}}},
      {"blank before export keeps the word", " export A=1", Entries{{"export A", "1"}}},
      {"export as whole key", "export=1", Entries{{"", "1"}}},
      {"export is case-sensitive", "EXPORT A=1", Entries{{"EXPORT A", "1"}}},
  });
}

TEST(DotenvTest, SkipsBlankAndCommentLines) {
  runCases({
      {"empty text", "", Entries{}},
      {"blank and comment lines", "\n  \n\t\n# c\n \t# c=1\nA=1\n", Entries{{"A", "1"}}},
      {"final line feed starts no line", "A=1\n", Entries{{"A", "1"}}},
      {"no final line feed", "A=1\nB=2", Entries{{"A", "1"}, {"B", "2"}}},
  });
}

TEST(DotenvTest, RemovesComments) {
  // A hash starts a comment unless a quote counts as open, and a lone quote after the hash is
  // enough for that: "v # it's" stays whole. In "x #b# \"c" the middle piece goes and the last,
  // with its single quote, stays. Comments are cut before the separator is looked for, so "A#=1"
  // shrinks to "A" and refuses the file.
  runCases({
      {"hash without blank", "A=1#c", Entries{{"A", "1"}}},
      {"hash after blank", "A=1 # c", Entries{{"A", "1"}}},
      {"hash in single quotes", "A='x#y'", Entries{{"A", "x#y"}}},
      {"hash in double quotes", "A=\"x#y\"", Entries{{"A", "x#y"}}},
      {"quoted value then comment", "A='x' # c", Entries{{"A", "x"}}},
      {"apostrophe keeps comment", "A=v # it's", Entries{{"A", "v # it's"}}},
      {"lone double quote keeps comment", "A=v # say \"hi", Entries{{"A", "v # say \"hi"}}},
      {"kept comment leaves enclosing quotes", "A=\"v\" # it's", Entries{{"A", "\"v\" # it's"}}},
      {"quoted hash then apostrophe comment", "A=\"a#b\" # it's", Entries{{"A", "\"a#b\" # it's"}}},
      {"dropped segment between kept ones", "A=x #b# \"c", Entries{{"A", "x # \"c"}}},
      {"hash removes separator", "A#=1", std::nullopt},
  });
}

TEST(DotenvTest, QuotedValues) {
  // Quotes are removed only as a matching pair around the whole value. Single quotes keep the
  // inside as it is. Double quotes turn \n and \r into control bytes, and any other escaped
  // character just loses its backslash, so "\t\x" gives "tx".
  runCases({
      {"single quotes literal", "B=z\nA='a\\nb $B ${B} \\\\'",
       Entries{{"B", "z"}, {"A", "a\\nb $B ${B} \\\\"}}},
      {"double quotes newline", "A=\"a\\nb\"", Entries{{"A", "a\nb"}}},
      {"double quotes carriage return", "A=\"a\\rb\"", Entries{{"A", "a\rb"}}},
      {"two backslashes give one", "A=\"a\\\\b\"", Entries{{"A", "a\\b"}}},
      {"escaped backslash before n is no newline", "A=\"a\\\\nb\"", Entries{{"A", "a\\nb"}}},
      {"escaped double quote", "A=\"say \\\"hi\\\"\"", Entries{{"A", "say \"hi\""}}},
      {"other escapes unescaped", "A=\"\\t\\x\"", Entries{{"A", "tx"}}},
      {"spaces inside quotes kept", "A=\"  x  \"", Entries{{"A", "  x  "}}},
      {"mismatched quotes stay", "A=\"x'", Entries{{"A", "\"x'"}}},
      {"quote at one end stays", "A='x", Entries{{"A", "'x"}}},
      {"one quote character", "A=\"", Entries{{"A", "\""}}},
      {"empty double quotes", "A=\"\"", Entries{{"A", ""}}},
      {"unquoted keeps backslashes", "A=a\\nb\\\\c", Entries{{"A", "a\\nb\\\\c"}}},
  });
}

TEST(DotenvTest, ExpandsReferencesFromEarlierLines) {
  // Names run as far as possible: in "$AB-$A_" the second name is "A_", which is undefined, and
  // the result is "x-". A brace without its partner is swallowed with the reference, so "${B|$B}"
  // gives "x|x". In the last case the backslash pair first becomes one backslash, which then
  // escapes the dollar, leaving "$B".
  runCases({
      {"plain and braced forms", "B=x\nA=$B|${B}|${B|$B}", Entries{{"B", "x"}, {"A", "x|x|x|x"}}},
      {"inside double quotes", "B=x\nA=\"<${B}>\"", Entries{{"B", "x"}, {"A", "<x>"}}},
      {"later definition gives empty", "A=[$LATER]\nLATER=1", Entries{{"A", "[]"}, {"LATER", "1"}}},
      {"environment not consulted", "A=[$PATH]", Entries{{"A", "[]"}}},
      {"self reference on first definition", "A=[$A]", Entries{{"A", "[]"}}},
      {"value at the time of the line", "A=1\nB=$A\nA=2\nC=$A",
       Entries{{"A", "2"}, {"B", "1"}, {"C", "2"}}},
      {"longest name", "AB=x\nA=y\nC=$AB-$A_", Entries{{"AB", "x"}, {"A", "y"}, {"C", "x-"}}},
      {"lower-case name stays", "a=x\nA=$a", Entries{{"a", "x"}, {"A", "$a"}}},
      {"dollar alone", "A=$", Entries{{"A", "$"}}},
      {"dollar then blank", "A=$ x", Entries{{"A", "$ x"}}},
      {"empty braces stay", "A=${}", Entries{{"A", "${}"}}},
      {"parenthesis is no reference", "B=x\nA=$(B)", Entries{{"B", "x"}, {"A", "$(B)"}}},
      {"escaped dollar unquoted", "B=x\nA=\\$B", Entries{{"B", "x"}, {"A", "$B"}}},
      {"escaped braced dollar", "B=x\nA=\\${B}", Entries{{"B", "x"}, {"A", "${B}"}}},
      {"escaped dollar in double quotes", "B=x\nA=\"\\$B\"", Entries{{"B", "x"}, {"A", "$B"}}},
      {"backslash pair then dollar in double quotes", "B=x\nA=\"\\\\$B\"",
       Entries{{"B", "x"}, {"A", "$B"}}},
  });
}

TEST(DotenvTest, LineEnds) {
  // One carriage return is removed at the end of each line, the last line included. A second one,
  // or one inside the line, is part of the value.
  runCases({
      {"CRLF", "A=1\r\nB=2\r\n", Entries{{"A", "1"}, {"B", "2"}}},
      {"CR at end of last line", "A=1\r\nB=2\r", Entries{{"A", "1"}, {"B", "2"}}},
      {"only one CR removed", "A=1\r\r\n", Entries{{"A", "1\r"}}},
      {"CR inside a line stays", "A=1\r2", Entries{{"A", "1\r2"}}},
  });
}

TEST(DotenvTest, LineWithoutSeparatorRefusesFile) {
  // A byte-order mark is treated as ordinary text. It joins the key that follows, and on a comment
  // or blank line it leaves something without a separator, which refuses the file. The literals
  // are split after \xBF because the following A would otherwise be read as another hex digit.
  runCases({
      {"line without separator", "NOSEP", std::nullopt},
      {"bad last line refuses earlier lines", "A=1\nNOSEP", std::nullopt},
      {"bad line with line feed", "A=1\nNOSEP\nB=2\n", std::nullopt},
      {"byte-order mark before key joins the key",
       "\xEF\xBB\xBF"
       "A=1",
       Entries{{"\xEF\xBB\xBF"
                "A",
                "1"}}},
      {"byte-order mark before comment", "\xEF\xBB\xBF# c\nA=1", std::nullopt},
      {"byte-order mark on blank first line", "\xEF\xBB\xBF\nA=1", std::nullopt},
  });
}

TEST(DotenvTest, LineLengthLimit) {
  // "A=" takes two of the bytes, so a line of 65535 carries a value of 65533.
  auto line = [](std::size_t total) { return "A=" + std::string(total - 2, 'x'); };
  // The limit of 65535 bytes counts the carriage return but not the line feed: 65534 bytes and
  // CRLF just fit, 65535 and CRLF don't. It applies before comments are dropped, so a long comment
  // refuses the file too.
  runCases({
      {"65535 bytes", line(65535), Entries{{"A", std::string(65533, 'x')}}},
      {"65535 bytes and line feed", line(65535) + "\nB=1",
       Entries{{"A", std::string(65533, 'x')}, {"B", "1"}}},
      {"65536 bytes", line(65536), std::nullopt},
      {"65535 bytes and CRLF counts the CR", line(65535) + "\r\nB=1", std::nullopt},
      {"65534 bytes and CRLF", line(65534) + "\r\n", Entries{{"A", std::string(65532, 'x')}}},
      {"long comment line counts too", "#" + std::string(65535, 'x') + "\nA=1", std::nullopt},
  });
}

// A value that refers to an earlier one twice doubles at every line: the expansions of a file
// are bounded together, so a short file can't ask for gigabytes; the same chain kept below the
// bound expands whole.
TEST(DotenvTest, ExpansionsAreBoundedTogether) {
  auto doublings = [](int lines) {
    std::string text = "A=" + std::string(1024, 'x') + "\n";
    // Each line redefines A from its former value, once in each reference form, so the length
    // doubles while the result keeps a single entry.
    for (int i = 0; i < lines; ++i) text += "A=$A${A}\n";
    return text;
  };
  // 1 KiB doubled ten times: 1 MiB, the expansions 2 MiB together.
  const std::optional<Entries> ten = parseDotenv(doublings(10));
  ASSERT_TRUE(ten.has_value());
  ASSERT_EQ(ten->size(), 1u);
  EXPECT_EQ((*ten)[0].value, std::string(size_t{1024} << 10, 'x'));
  // Fourteen times: 16 MiB in the last value alone, past the bound with those before it.
  EXPECT_FALSE(parseDotenv(doublings(14)).has_value());
  // Thirty times would be a terabyte.
  EXPECT_FALSE(parseDotenv(doublings(30)).has_value());
  // Many plain values add up as well.
  std::string many;
  // Each line is below the length limit and holds no reference, but 300 values of 60000 bytes make
  // 18,000,000 together.
  for (int i = 0; i < 300; ++i)
    many += "K" + std::to_string(i) + "=" + std::string(60000, 'v') + "\n";
  EXPECT_FALSE(parseDotenv(many).has_value());
}

TEST(DotenvTest, ApplyKeepsEnvironmentAndSkipsRefusedKeys) {
  // Set but empty still counts as present, so the file's value must not replace it.
  testing::ScopedEnv preset("DOTENV_T_PRESET", "");
  testing::ScopedEnv kept("DOTENV_T_KEPT", "env");
  testing::ScopedEnv fresh("DOTENV_T_NEW", std::nullopt);
  testing::ScopedEnv after("DOTENV_T_AFTER", std::nullopt);
  testing::ScopedEnv nul("DOTENV_T_NUL", std::nullopt);
  // The lengths are given because a string built from the literal alone would end at the zero
  // byte: "DOTENV_T_" is nine characters, and the zero and X make eleven.
  applyDotenv({
      {"DOTENV_T_PRESET", "file"},
      {"DOTENV_T_KEPT", "file"},
      {"", "empty key"},
      {"DOTENV_T_A=B", "equals in key"},
      {std::string("DOTENV_T_\0X", 11), "zero in key"},
      {"DOTENV_T_NUL", std::string("a\0b", 3)},
      {"DOTENV_T_NEW", "file"},
      {"DOTENV_T_AFTER", ""},
  });
  EXPECT_STREQ(std::getenv("DOTENV_T_PRESET"), "");
  EXPECT_STREQ(std::getenv("DOTENV_T_KEPT"), "env");
  EXPECT_STREQ(std::getenv("DOTENV_T_NEW"), "file");
  EXPECT_STREQ(std::getenv("DOTENV_T_AFTER"), "");
  // The value with a zero byte is skipped as a whole; a shortened "a" would show here.
  EXPECT_EQ(std::getenv("DOTENV_T_NUL"), nullptr);
  // The refused keys must not appear in a cut form either, as the part before the equals sign or
  // before the zero byte.
  EXPECT_EQ(std::getenv("DOTENV_T_A"), nullptr);
  EXPECT_EQ(std::getenv("DOTENV_T_"), nullptr);
}

TEST(DotenvTest, LoadIsAllOrNothing) {
  testing::TempDir dir;
  testing::ScopedEnv a("DOTENV_T_LOAD_A", std::nullopt);
  testing::ScopedEnv b("DOTENV_T_LOAD_B", std::nullopt);
  std::filesystem::create_directory(dir.path() / "subdir");
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file at all
    bool ok;
  };
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, false},
      {"bad line after a good one", "DOTENV_T_LOAD_A=1\nbad\n", false},
      {"too long line", "DOTENV_T_LOAD_A=1\nDOTENV_T_LOAD_B=" + std::string(65536, 'x'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir.path() / "case.env";
    // The cases share one path, so the file of the previous case is removed first; otherwise
    // "missing file" might find one.
    std::filesystem::remove(path);
    if (c.content) dir.write("case.env", *c.content);
    EXPECT_EQ(loadDotenv(path), c.ok);
    // In two cases the first line is good, so a loader that applied entries while reading would
    // have set this variable.
    EXPECT_EQ(std::getenv("DOTENV_T_LOAD_A"), nullptr);
    EXPECT_EQ(std::getenv("DOTENV_T_LOAD_B"), nullptr);
  }
  EXPECT_FALSE(loadDotenv(dir.path() / "subdir")) << "a directory is unreadable";

  // CRLF line ends and a reference to an earlier line go through the whole path: "1" followed by 2
  // gives "12".
  dir.write("good.env", "DOTENV_T_LOAD_A=1\r\nDOTENV_T_LOAD_B=${DOTENV_T_LOAD_A}2\r\n");
  EXPECT_TRUE(loadDotenv(dir.path() / "good.env"));
  EXPECT_STREQ(std::getenv("DOTENV_T_LOAD_A"), "1");
  EXPECT_STREQ(std::getenv("DOTENV_T_LOAD_B"), "12");
}

}  // namespace
}  // namespace atera
