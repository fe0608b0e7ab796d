#include "metrics/gzip.h"

#include <gtest/gtest.h>

#include <random>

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
