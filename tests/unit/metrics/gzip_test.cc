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
// whatever follows it, when the body is a large one (a prefix is made with the large body's
// parameters); a small body continued from a prefix is still that body. Each prefix serves two
// streams, one of them used before and after.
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
                        {16000, kGzipSmallBodyMaxBytes - 16000},
                        {16000, kGzipSmallBodyMaxBytes - 16000 + 1},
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
    const std::string body = text.substr(0, c.prefix + c.rest);
    const bool large = body.size() > kGzipSmallBodyMaxBytes;
    std::string whole, error;
    ASSERT_TRUE(gzipCompress(body, &whole, &error)) << error;
    const std::shared_ptr<const GzipPrefix> prefix = GzipPrefix::make(prefixText, &error);
    ASSERT_NE(prefix, nullptr) << error;
    for (GzipStream* stream : {&reused, &reused}) {
      std::string out = "x";
      ASSERT_TRUE(stream->compressAfter(*prefix, rest, &out, &error)) << error;
      EXPECT_EQ(out.substr(0, 1), "x");  // appended
      if (large) {
        EXPECT_TRUE(out.substr(1) == whole);
      }
      EXPECT_EQ(gunzip(out.substr(1)), body);
    }
    GzipStream fresh;
    std::string out;
    ASSERT_TRUE(fresh.compressAfter(*prefix, rest, &out, &error)) << error;
    if (large) {
      EXPECT_TRUE(out == whole);
    }
    EXPECT_EQ(gunzip(out), body);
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

// Exposition-like text of exactly `size` bytes.
std::string expositionText(size_t size) {
  std::string text;
  for (int i = 0; text.size() < size; ++i) {
    text += "atera_alert{category=\"Disk\",host=\"h" + std::to_string(i * 7919 % 1000) + "\"} " +
            std::to_string(i % 3) + "\n";
  }
  text.resize(size);
  return text;
}

// Byte 8 of a gzip member, XFL: 4 when zlib compressed at level 1 (fastest), 0 at the default
// level, 2 at the best.
int extraFlags(const std::string& member) { return static_cast<unsigned char>(member.at(8)); }

// On either side of the small body's bound, a body is compressed at level 1 (each kind with its
// own window) and decompresses to itself, as one member; a reused stream, going from one kind to
// the other, gives the bytes a fresh one does.
TEST(GzipTest, BodiesAroundTheSmallBodyBoundDecompressToThemselves) {
  constexpr size_t kBound = kGzipSmallBodyMaxBytes;
  const size_t sizes[] = {0, 1, 5000, kBound - 1, kBound, kBound + 1, 40000, 300000, kBound};
  GzipStream reused;
  for (const size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string body = expositionText(size);
    std::string fresh, again, error;
    ASSERT_TRUE(gzipCompress(body, &fresh, &error)) << error;
    ASSERT_TRUE(reused.compress(body, &again, &error)) << error;
    EXPECT_EQ(gunzip(fresh), body);
    EXPECT_TRUE(again == fresh);
    EXPECT_EQ(extraFlags(fresh), 4);
  }
}

// A stream serving a small body, then a large one, then a body continued from a kept prefix,
// then small and large ones again: each member is the one a fresh stream makes of its body.
TEST(GzipTest, AStreamGoesFromSmallToLargeBodiesAndBack) {
  const std::string small = expositionText(4500);
  const std::string large = expositionText(200000);
  const std::string prefixText = expositionText(40000);
  std::string error;
  const std::shared_ptr<const GzipPrefix> prefix = GzipPrefix::make(prefixText, &error);
  ASSERT_NE(prefix, nullptr) << error;
  const std::string_view rest = "process_open_fds 12\n";
  std::string continuedWhole;
  ASSERT_TRUE(gzipCompress(prefixText + std::string(rest), &continuedWhole, &error)) << error;

  struct Step {
    const char* name;
    const std::string* body;  // null: the prefix then `rest`
  };
  const Step steps[] = {{"small", &small},   {"large", &large}, {"small", &small},
                        {"prefix", nullptr}, {"small", &small}, {"large", &large},
                        {"prefix", nullptr}, {"large", &large}, {"small", &small}};
  GzipStream stream;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(std::to_string(i) + " " + steps[i].name);
    std::string out;
    if (steps[i].body == nullptr) {
      ASSERT_TRUE(stream.compressAfter(*prefix, rest, &out, &error)) << error;
      EXPECT_TRUE(out == continuedWhole);
      EXPECT_EQ(gunzip(out), prefixText + std::string(rest));
      continue;
    }
    ASSERT_TRUE(stream.compress(*steps[i].body, &out, &error)) << error;
    std::string fresh;
    ASSERT_TRUE(gzipCompress(*steps[i].body, &fresh, &error)) << error;
    EXPECT_TRUE(out == fresh);
    EXPECT_EQ(gunzip(out), *steps[i].body);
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
