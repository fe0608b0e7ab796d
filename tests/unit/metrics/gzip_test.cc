#include "metrics/gzip.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "gunzip.h"

namespace atera::metrics {
namespace {

TEST(GzipTest, CompressedBodiesDecompressToTheOriginal) {
  std::mt19937 random(7);
  std::string noise(3 << 20, '\0');
  for (auto& c : noise) c = static_cast<char>(random());
  std::string text;
  for (int i = 0; i < 50000; ++i)
    text += "atera_alert{category=\"Disk\",host=\"h" + std::to_string(i) + "\"} 1\n";
  struct Case {
    const char* name;
    std::string data;
  };
  const Case cases[] = {{"empty", ""}, {"short", "x"}, {"exposition", text}, {"noise", noise}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "prefix";
    std::string error;
    ASSERT_TRUE(gzipCompress(c.data, &out, &error)) << error;
    ASSERT_EQ(out.substr(0, 6), "prefix");  // appended, not replaced
    const std::string member = out.substr(6);
    ASSERT_GE(member.size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>(member[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(member[1]), 0x8b);
    EXPECT_EQ(gunzip(member), c.data);
  }
}

// A body compressed from a kept prefix's state is, byte for byte, the body compressed whole,
// wherever the prefix ends (inside zlib's 32 KiB window, across it, past a deflate block) and
// whatever follows it; each prefix serves two streams, one of them used before and after.
TEST(GzipTest, ABodyCompressedAfterAKeptPrefixIsTheWholeBodyCompressed) {
  std::mt19937 random(11);
  std::string text;
  while (text.size() < (3u << 20)) {
    text += "atera_alert{category=\"Disk\",host=\"h" + std::to_string(random() % 5000) +
            "\",title=\"" + std::string(random() % 40, 'a' + static_cast<char>(random() % 26)) +
            "\"} " + std::to_string(random() % 1000) + "\n";
  }
  struct Case {
    size_t prefix;
    size_t rest;
  };
  const Case cases[] = {{0, 0},
                        {0, 5000},
                        {1, 0},
                        {100, 1},
                        {32767, 300},
                        {32768, 70000},
                        {65543, 12},
                        {300001, 0},
                        {300001, 4096},
                        {1 << 20, 200000},
                        {(3 << 20) - 9, 9}};
  GzipStream reused;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.prefix) + " + " + std::to_string(c.rest));
    const std::string_view prefixText = std::string_view(text).substr(0, c.prefix);
    const std::string_view rest = std::string_view(text).substr(c.prefix, c.rest);
    std::string whole, error;
    ASSERT_TRUE(gzipCompress(text.substr(0, c.prefix + c.rest), &whole, &error)) << error;
    const std::shared_ptr<const GzipPrefix> prefix = GzipPrefix::make(prefixText, &error);
    ASSERT_NE(prefix, nullptr) << error;
    for (GzipStream* stream : {&reused, &reused}) {
      std::string out = "x";
      ASSERT_TRUE(stream->compressAfter(*prefix, rest, &out, &error)) << error;
      EXPECT_EQ(out.substr(0, 1), "x");  // appended
      EXPECT_TRUE(out.substr(1) == whole);
    }
    GzipStream fresh;
    std::string out;
    ASSERT_TRUE(fresh.compressAfter(*prefix, rest, &out, &error)) << error;
    EXPECT_TRUE(out == whole);
    EXPECT_EQ(gunzip(out), text.substr(0, c.prefix + c.rest));
    // The stream goes on serving whole bodies afterwards.
    std::string after;
    ASSERT_TRUE(reused.compress("after", &after, &error)) << error;
    EXPECT_EQ(gunzip(after), "after");
  }
}

// One stream serves body after body: each member stands alone (no state of the previous body
// leaks into the next), whatever the order of large, small and empty bodies.
TEST(GzipTest, OneStreamReusedForManyBodies) {
  std::string large;
  for (int i = 0; i < 20000; ++i) large += "atera_alert{host=\"h" + std::to_string(i) + "\"} 1\n";
  const std::string bodies[] = {large, "x", "", large.substr(0, 5000), "process_open_fds 12\n",
                                large};
  GzipStream stream;
  for (size_t i = 0; i < std::size(bodies); ++i) {
    SCOPED_TRACE(i);
    std::string out;
    std::string error;
    ASSERT_TRUE(stream.compress(bodies[i], &out, &error)) << error;
    EXPECT_EQ(gunzip(out), bodies[i]);
  }
}

TEST(GzipTest, DefaultLevelCompressesTextWell) {
  std::string text;
  for (int i = 0; i < 10000; ++i) text += "process_open_fds 12\n";
  std::string out, error;
  ASSERT_TRUE(gzipCompress(text, &out, &error));
  EXPECT_LT(out.size(), text.size() / 20);
}

}  // namespace
}  // namespace atera::metrics
