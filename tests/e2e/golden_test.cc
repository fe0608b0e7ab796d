// The exposition of the demo sample compared with a checked-in copy: any change in what a
// scrape answers (names, help texts, labels, values, order, escaping) shows as a line diff.
// Families whose values depend on the run (time, memory, the exporter's own counters) are left
// out by one pattern. UPDATE_GOLDEN=1 rewrites the copy from the exporter's answer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "exporter_fixture.h"

namespace atera::testing {
namespace {

// The families left out: the exporter's own figures and the process's.
const std::regex kVarying(R"(^(# (HELP|TYPE) )?(atera_exporter_|process_))");

std::string stableLines(const std::string& body) {
  std::istringstream in(body);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (!std::regex_search(line, kVarying)) out += line + "\n";
  }
  return out;
}

// The demo's setting: the sample served in pages of 10 alerts.
class GoldenExpositionTest : public ExporterTest {
 protected:
  GoldenExpositionTest() : ExporterTest(demoOptions()) {}

  static fake::FakeOptions demoOptions() {
    fake::FakeOptions options;
    options.max_page_size = 10;
    return options;
  }
};

TEST_F(GoldenExpositionTest, DemoSampleScrapesAsTheCheckedInExposition) {
  std::string error;
  ASSERT_TRUE(
      fake_->loadJson(readFile(sourceDir() / "tools/fake_upstream/sample-data.json"), &error))
      << error;
  ASSERT_NO_FATAL_FAILURE(start());
  const RawResponse r = scrape();
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string actual = stableLines(r.body);
  ASSERT_NE(actual.find("atera_alert{"), std::string::npos) << r.body;

  const auto golden = sourceDir() / "tests/testdata/golden/demo_exposition.txt";
  const char* update = std::getenv("UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    std::ofstream(golden, std::ios::binary | std::ios::trunc) << actual;
    GTEST_SKIP() << "rewrote " << golden;
  }
  const std::string expected = readFile(golden);
  if (expected != actual) {
    // Beside gtest's escaped diff, the answer as a file, for a plain `diff -u`.
    const auto actualFile = binaryDir() / "demo_exposition.actual.txt";
    std::ofstream(actualFile, std::ios::binary | std::ios::trunc) << actual;
    ADD_FAILURE() << "the exposition changed: diff -u " << golden << " " << actualFile
                  << "\nif on purpose, rewrite the copy with UPDATE_GOLDEN=1 and review its diff";
  }
  EXPECT_EQ(expected, actual);
}

}  // namespace
}  // namespace atera::testing
