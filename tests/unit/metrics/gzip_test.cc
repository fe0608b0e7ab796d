#include "metrics/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

namespace atera::metrics {
namespace {

std::string gunzip(const std::string& data) {
  z_stream s{};
  EXPECT_EQ(inflateInit2(&s, 15 + 16), Z_OK);
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    rc = inflate(&s, Z_NO_FLUSH);
    out.append(buf, sizeof buf - s.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(s.avail_in, 0u);  // one member, nothing after it
  inflateEnd(&s);
  return out;
}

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
