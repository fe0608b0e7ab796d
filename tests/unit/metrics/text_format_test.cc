/*
 * Checks how metric values, labels and families turn into the text exposition, and how a sample
 * prints in protobuf text form. One table of number renderings runs under the default locale and
 * again under a decimal-comma one, and both must give the same text. Random doubles are printed
 * and read back to show that no digit is lost. The family tests build metrics by hand and compare
 * the output. The last test takes the full path: collectors fill a registry, the handler serves
 * it, and the body goes through promtool, whose findings are compared.
 */
#include "metrics/text_format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <sstream>

#include "metrics/handler.h"
#include "metrics/process_collector.h"
#include "metrics/runtime_collector.h"
#include "support.h"
#include "test_collectors.h"

// glibc's setlocale keeps the search path it built from LOCPATH (used by the decimal-comma
// locale below) for the rest of the process; LeakSanitizer would report it as a leak.
extern "C" const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }

namespace atera::metrics {
namespace {

// appendValue adds to what the string already holds, so each call starts from an empty one and the
// result is the number alone.
std::string valueText(double v) {
  std::string out;
  appendValue(&out, v);
  return out;
}

struct ValueCase {
  double value;
  const char* text;
};

// The table pins down where the notation changes. 123456.7 keeps fixed digits while 1000000
// becomes 1e+06, and 0.0001 stays fixed while 0.00001 becomes 1e-05. Exponents carry a sign and at
// least two digits, negative zero loses its sign, and just enough digits are printed to tell the
// double from its neighbours, as 0.1 and 0.30000000000000004 show.
const ValueCase kValueCases[] = {
    {1, "1"},
    {0, "0"},
    {-0.0, "0"},
    {-1, "-1"},
    {std::numeric_limits<double>::quiet_NaN(), "NaN"},
    {std::numeric_limits<double>::infinity(), "+Inf"},
    {-std::numeric_limits<double>::infinity(), "-Inf"},
    {0.5, "0.5"},
    {-2.5, "-2.5"},
    {0.1, "0.1"},
    {100, "100"},
    {123456, "123456"},
    {123456.7, "123456.7"},
    {1000000, "1e+06"},
    {1234567, "1.234567e+06"},
    {17318144, "1.7318144e+07"},
    {0.0001, "0.0001"},
    {0.00012, "0.00012"},
    {0.00001, "1e-05"},
    {1.5e-7, "1.5e-07"},
    {1e21, "1e+21"},
    {1797307911.21, "1.79730791121e+09"},
    {5e-324, "5e-324"},
    {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    {0.30000000000000004, "0.30000000000000004"},
};

void expectValueTexts() {
  for (const auto& c : kValueCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(valueText(c.value), c.text);
  }
}

TEST(TextFormatTest, ValueRendering) { expectValueTexts(); }

TEST(TextFormatTest, ValuesReadBackToTheSameDouble) {
  // The fixed seed gives the same sequence on each run, so a failure can be repeated. Raw bit
  // patterns spread the values over the whole exponent range, which evenly spaced numbers would
  // hardly do.
  std::mt19937_64 random(20240101);
  for (int i = 0; i < 200000; ++i) {
    uint64_t bits = random();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // NaN is unequal even to itself, and from_chars takes no leading plus as in "+Inf", so the
    // non-finite values are left to the table above.
    if (!std::isfinite(v) || v == 0) continue;
    const std::string text = valueText(v);
    double back = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(ec, std::errc()) << text;
    // from_chars stops at the first character it can't use and still reports success, so the end
    // pointer has to show that the whole text was read.
    ASSERT_EQ(end, text.data() + text.size()) << text;
    ASSERT_EQ(back, v) << text;
  }
}

// A decimal-comma locale for the scope: the system's when it has one, else de_DE.UTF-8
// compiled with localedef into a temporary directory that LOCPATH points to.
class CommaLocale {
 public:
  CommaLocale() {
    guard_.emplace();
    if (guard_->active()) return;
    // The failed first attempt is dropped here; the second one has to wait until LOCPATH is set,
    // because that is where glibc then looks for the compiled locale.
    guard_.reset();
    const auto target = dir_.path() / "de_DE.UTF-8";
    const std::string command =
        "localedef -i de_DE -f UTF-8 '" + target.string() + "' >/dev/null 2>&1";
    (void)std::system(command.c_str());  // warnings give a non-zero status with a usable result
    // The file's existence decides, not the command's status. Without it guard_ stays empty,
    // active() gives false and the test is skipped.
    if (!std::filesystem::exists(target)) return;
    locpath_.emplace("LOCPATH", dir_.path().string());
    guard_.emplace();
  }
  bool active() const { return guard_ && guard_->active(); }

 private:
  // Members are destroyed in reverse order: the locale guard, then the LOCPATH override, then the
  // directory. Reordering them would leave LOCPATH pointing at a directory that is already gone.
  atera::testing::TempDir dir_;
  std::optional<atera::testing::ScopedEnv> locpath_;
  std::optional<atera::testing::DecimalCommaLocale> guard_;  // destroyed first
};

TEST(TextFormatTest, ValueRenderingIgnoresTheProcessLocale) {
  CommaLocale locale;
  if (!locale.active()) GTEST_SKIP() << "no decimal-comma locale can be had on this machine";
  char printed[32];
  std::snprintf(printed, sizeof printed, "%.1f", 0.5);
  ASSERT_STREQ(printed, "0,5");  // the locale really is in force
  expectValueTexts();

  // A whole family is written under the same locale, since a sample line reading "0,25" would no
  // longer parse as a number.
  Family f{"ratio",
           "A ratio.",
           FamilyType::kGauge,
           {mustNewConstMetric(newDesc("ratio", "A ratio.", {}), ValueType::kGauge, 0.25, {})}};
  std::string out;
  writeText({f}, &out);
  EXPECT_EQ(out, "# HELP ratio A ratio.\n# TYPE ratio gauge\nratio 0.25\n");
}

TEST(TextFormatTest, FamiliesWithEscaping) {
  // HELP text escapes the backslash and the line feed but leaves quotes alone, while label values
  // escape all three. The labels are declared as text, path, quote and come out sorted as path,
  // quote, text.
  auto counter =
      newDesc("a_total", "Counts \\ things\nover lines \"quoted\".", {"text", "path", "quote"});
  auto gauge = newDesc("b_level", "", {});
  auto untyped = newDesc("c_thing", "Untyped.", {"k"});
  std::vector<Family> families = {
      {"a_total",
       counter->help(),
       FamilyType::kCounter,
       {mustNewConstMetric(counter, ValueType::kCounter, 1,
                           {"line1\nline2", "C:\\dir", "say \"hi\""})}},
      {"b_level", "", FamilyType::kGauge, {mustNewConstMetric(gauge, ValueType::kGauge, 0.5, {})}},
      {"c_thing",
       "Untyped.",
       FamilyType::kUntyped,
       {mustNewConstMetric(untyped, ValueType::kUntyped, std::nan(""), {"v"}),
        mustNewConstMetric(untyped, ValueType::kUntyped, -INFINITY, {"w"})}},
  };
  std::string out;
  writeText(families, &out);
  // An empty help text still gives its HELP line, with a blank after the name. Families and
  // samples keep the order in which they were passed.
  EXPECT_EQ(out,
            "# HELP a_total Counts \\\\ things\\nover lines \"quoted\".\n"
            "# TYPE a_total counter\n"
            "a_total{path=\"C:\\\\dir\",quote=\"say \\\"hi\\\"\",text=\"line1\\nline2\"} 1\n"
            "# HELP b_level \n"
            "# TYPE b_level gauge\n"
            "b_level 0.5\n"
            "# HELP c_thing Untyped.\n"
            "# TYPE c_thing untyped\n"
            "c_thing{k=\"v\"} NaN\n"
            "c_thing{k=\"w\"} -Inf\n");
}

TEST(TextFormatTest, TypeNames) {
  struct Case {
    FamilyType type;
    const char* name;
  };
  const Case cases[] = {{FamilyType::kCounter, "counter"},
                        {FamilyType::kGauge, "gauge"},
                        {FamilyType::kSummary, "summary"},
                        {FamilyType::kUntyped, "untyped"},
                        {FamilyType::kHistogram, "histogram"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    // The metric stays a gauge in each case, so the word on the TYPE line can come only from the
    // family. Summary and histogram families get the same plain sample line too.
    writeText({Family{"x", "h", c.type, {Metric{newDesc("x", "h", {}), ValueType::kGauge, 2, {}}}}},
              &out);
    EXPECT_EQ(out, std::string("# HELP x h\n# TYPE x ") + c.name + "\nx 2\n");
  }
}

TEST(TextFormatTest, AteraAlertLabelsInNameOrder) {
  auto d = testing::ateraAlertDesc();
  // Values pair with labels in declared order before sorting: "Warning" is third here, belongs to
  // severity, and lands sixth in the output.
  auto m = mustNewConstMetric(d, ValueType::kCounter, 1,
                              {"pc1", "ACME", "Warning", "Disk", "Windows", "Low disk", "2024"});
  std::string out;
  writeText({Family{"atera_alert", d->help(), FamilyType::kCounter, {m}}}, &out);
  EXPECT_THAT(out,
              ::testing::HasSubstr(
                  "atera_alert{category=\"Disk\",created=\"2024\",customer=\"ACME\","
                  "host=\"pc1\",ostype=\"Windows\",severity=\"Warning\",title=\"Low disk\"} 1\n"));
}

TEST(TextFormatTest, SampleInProtobufTextForm) {
  auto d = newDesc("m", "h", {"a", "b"});
  struct Case {
    Metric metric;
    std::string text;
  };
  // Each label and value ends in a blank, the last one included. Quotes and line feeds are
  // escaped, the control byte 1 becomes the octal \001, and UTF-8 bytes pass unchanged.
  // Not-a-number is "nan" here, unlike the "NaN" of the exposition.
  const Case cases[] = {
      {mustNewConstMetric(d, ValueType::kCounter, 1, {"x\"y\n", "caf\xC3\xA9"}),
       "label:<name:\"a\" value:\"x\\\"y\\n\" > label:<name:\"b\" value:\"caf\xC3\xA9\" > "
       "counter:<value:1 > "},
      {Metric{newDesc("g", "h", {}), ValueType::kGauge, 2.5, {}}, "gauge:<value:2.5 > "},
      {Metric{newDesc("u", "h", {}), ValueType::kUntyped, std::nan(""), {}},
       "untyped:<value:nan > "},
      {Metric{newDesc("u", "h", {}), ValueType::kUntyped, -INFINITY, {{"t", "\x01"}}},
       "label:<name:\"t\" value:\"\\001\" > untyped:<value:-inf > "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describeSample(c.metric), c.text);
  }
}

// --- promtool ---------------------------------------------------------------------------------

std::optional<std::filesystem::path> findPromtool() {
  // getenv gives null when PATH is unset; the empty string used instead yields no directories, so
  // the result is nullopt and the promtool test skips.
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    auto candidate = std::filesystem::path(dir) / "promtool";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// The exposition of a registry holding every kind of family (the process, run-time and
// scrape families, atera_alert, a gauge and an untyped one with awkward values and texts)
// passes promtool's checks, except for the one finding that atera_alert's name brings.
TEST(TextFormatTest, PromtoolAcceptsTheExposition) {
  auto promtool = findPromtool();
  if (!promtool) GTEST_SKIP() << "promtool is not installed";

  Registry registry;
  registry.mustRegister(newProcessCollector());
  registry.mustRegister(newRuntimeCollector());
  auto alerts = testing::ateraAlertDesc();
  auto level = newDesc("atera_test_queue_depth", "Depth with \\ and\nnew line.", {"queue"});
  auto odd = newDesc("atera_test_odd_values", "Odd values.", {"which"});
  // The lambda captures the descriptors by value, so the collector shares ownership of them for as
  // long as the registry may call it.
  registry.mustRegister(testing::makeCollector({alerts, level, odd}, [=](MetricSink& s) {
    s.send(mustNewConstMetric(alerts, ValueType::kCounter, 1,
                              {"pc-1", "ACME \"Corp\"", "Critical", "Disk", "Windows",
                               "C:\\ is\nfull \xE2\x9C\x93", "2024-01-02 03:04:05 +0100 CET"}));
    s.send(mustNewConstMetric(alerts, ValueType::kCounter, 1,
                              {"pc-2", "ACME", "Warning", "Agent", "", "", ""}));
    s.send(mustNewConstMetric(level, ValueType::kGauge, 1234567.5, {"a"}));
    s.send(mustNewConstMetric(level, ValueType::kGauge, 1.5e-7, {"b"}));
    int i = 0;
    // The running number becomes the label "which", from "0" to "5", so the six samples are
    // separate series and not duplicates.
    for (double v : {std::nan(""), double{INFINITY}, -double{INFINITY}, -0.0, 5e-324, 1e300}) {
      s.send(mustNewConstMetric(odd, ValueType::kUntyped, v, {std::to_string(i++)}));
    }
  }));
  auto handler = newExpositionHandler(registry);
  handler->serve(HttpRequest{});  // so that the counter has a non-zero sample too
  HttpResponse response = handler->serve(HttpRequest{});
  ASSERT_EQ(response.status, 200) << response.body;

  atera::testing::TempDir dir;
  auto input = dir.write("exposition.txt", response.body);
  // Standard error is merged into the pipe, so findings are read whichever stream promtool writes
  // them to.
  const std::string command =
      "'" + promtool->string() + "' check metrics < '" + input.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  const int status = ::pclose(pipe);
  // WEXITSTATUS has a meaning only after a normal exit, so this check comes first.
  ASSERT_TRUE(WIFEXITED(status));

  std::vector<std::string> findings;
  std::stringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty()) findings.push_back(line);
  }
  // promtool ends with 3 when its lint has findings, so the single expected finding makes 3 the
  // right status here, not 0.
  EXPECT_EQ(WEXITSTATUS(status), 3) << output;
  EXPECT_THAT(findings,
              ::testing::ElementsAre("atera_alert counter metrics should have \"_total\" suffix"))
      << response.body;
}

}  // namespace
}  // namespace atera::metrics
