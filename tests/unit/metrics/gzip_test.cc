#include "metrics/gzip.h"

#include <gtest/gtest.h>

#include "gunzip.h"

#include <random>

namespace atera::metrics {
namespace {


TEST(Gzip, CompressedBodiesDecompressToTheOriginal) {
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

TEST(Gzip, DefaultLevelCompressesTextWell) {
  std::string text;
  for (int i = 0; i < 10000; ++i) text += "process_open_fds 12\n";
  std::string out, error;
  ASSERT_TRUE(gzipCompress(text, &out, &error));
  EXPECT_LT(out.size(), text.size() / 20);
}

}  // namespace
}  // namespace atera::metrics
