// The zone loader: its ZONEINFO source (directory or zip archive) searched before the system
// directories, and its local zone from TZ or the localtime file, each case with a loader of
// its own in this process.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/instant.h"
#include "base/zone.h"
#include "support.h"

namespace atera {
namespace {

// Mid-July puts Paris and New York in daylight time, and each wanted string below shows a
// different clock time at this instant, so a printed line tells which zone's data was read.
constexpr int64_t kProbeInstant = 1626246300;  // 2021-07-14T07:05:00Z

// Needs a non-null zone. The bracketed name is the one the zone was loaded under, apart from its
// data: Kolkata's bytes stored as Europe/Paris print "+0530 IST [Europe/Paris]".
std::string describe(const ZonePtr& zone) {
  return formatInstant(Instant{kProbeInstant, 0, zone}) + " [" + zone->name() + "]";
}

// "NAME => <instant in the zone> [zone name]" or "NAME => error: ...".
std::string show(const ZoneLoader& loader, const std::string& name) {
  std::string error;
  // The error text is used only when load returns null, so a failed lookup becomes a line to
  // compare instead of ending the test.
  ZonePtr zone = loader.load(name, &error);
  return name + " => " + (zone ? describe(zone) : "error: " + error);
}

std::vector<std::string> showAll(const ZoneLoader& loader, const std::vector<std::string>& names) {
  std::vector<std::string> lines;
  for (const auto& name : names) lines.push_back(show(loader, name));
  return lines;
}

// Setting TZ to UTC keeps the host's own local zone out of the cases that test only the ZONEINFO
// source.
ZoneLoader withZoneinfo(std::optional<std::string> zoneinfo) {
  return ZoneLoader(ZoneSources{std::move(zoneinfo), std::string("UTC")});
}

// A wanted line: exact, or (for errors, whose detail may vary) a prefix plus a fragment.
struct Want {
  std::string text;
  // Left empty, it asks for an exact match on text; otherwise text is the required prefix and this
  // must occur somewhere in the line.
  std::string fragment = {};
};

void expectLines(const std::vector<std::string>& got, const std::vector<Want>& want) {
  // The size check has to come first and be fatal, because the loop indexes got by want's
  // positions.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i].fragment.empty()) {
      EXPECT_EQ(got[i], want[i].text);
    } else {
      // With a start position of 0, rfind can match only at the very beginning, which makes this a
      // starts-with test.
      EXPECT_EQ(got[i].rfind(want[i].text, 0), 0u) << got[i];
      EXPECT_NE(got[i].find(want[i].fragment), std::string::npos) << got[i];
    }
  }
}

// Zone names are appended directly, so the trailing slash is needed. The tests copy real zone
// files from here, and the host must have them installed.
const std::string kSystem = "/usr/share/zoneinfo/";
const std::string kParis = "2021-07-14 09:05:00 +0200 CEST";
const std::string kKolkata = "2021-07-14 12:35:00 +0530 IST";
const std::string kTokyo = "2021-07-14 16:05:00 +0900 JST";
const std::string kNewYork = "2021-07-14 03:05:00 -0400 EDT";
const std::string kUTC = "2021-07-14 07:05:00 +0000 UTC";

TEST(ZoneLoaderTest, ZoneinfoDirectoryIsSearchedFirstAndReadEachTime) {
  testing::TempDir dir;
  // Real Kolkata bytes are stored under other names, so the offset in the output proves which file
  // answered.
  const std::string kolkata = testing::readFile(kSystem + "Asia/Kolkata");
  dir.write("Custom/Zone", kolkata);
  dir.write("Europe/Paris", kolkata);  // shadows the system's Paris
  dir.write("Europe/Rome", "not a zone file");
  dir.write("Bad/Zone", "TZif2 but nothing else");
  const std::string custom = (dir.path() / "Custom/Zone").string();

  const ZoneLoader loader = withZoneinfo(dir.path().string());
  // Bad/Zone has no system file to fall back on, so its error must surface, while Europe/Rome has
  // one and succeeds. The message for ../Custom/Zone differs from that for No/Such, which tells a
  // refused name from one that was searched for and missed.
  expectLines(showAll(loader, {"Custom/Zone", "Europe/Paris", "America/New_York", "Europe/Rome",
                               "Bad/Zone", "No/Such", "../Custom/Zone"}),
              {
                  {"Custom/Zone => " + kKolkata + " [Custom/Zone]"},
                  {"Europe/Paris => " + kKolkata + " [Europe/Paris]"},
                  {"America/New_York => " + kNewYork + " [America/New_York]"},
                  // unusable there, so the system directory's file is read
                  {"Europe/Rome => " + kParis + " [Europe/Rome]"},
                  {"Bad/Zone => error: ", "Bad/Zone"},
                  {"No/Such => error: unknown time zone No/Such"},
                  {"../Custom/Zone => error: invalid location name"},
              });
  // The file changed: nothing was cached.
  std::filesystem::copy_file(kSystem + "Asia/Tokyo", custom,
                             std::filesystem::copy_options::overwrite_existing);
  expectLines(showAll(loader, {"Custom/Zone", "UTC"}),
              {{"Custom/Zone => " + kTokyo + " [Custom/Zone]"}, {"UTC => " + kUTC + " [UTC]"}});
}

// The environment is read when the loader is built, and only then.
TEST(ZoneLoaderTest, FromEnvironmentReadsZoneinfoAndTZOnce) {
  testing::TempDir dir;
  dir.write("Custom/Zone", testing::readFile(kSystem + "Asia/Kolkata"));
  // The optional lets the loader be built inside the first block, under its variables, and still
  // be used in the second.
  std::optional<ZoneLoader> loader;
  {
    testing::ScopedEnv zoneinfo("ZONEINFO", dir.path().string());
    testing::ScopedEnv tz("TZ", "Europe/Paris");
    loader.emplace(ZoneLoader::fromEnvironment());
  }
  {
    // If the loader read the environment again here, Custom/Zone would be unknown and Local would
    // print Tokyo's 16:05 instead of Paris's 09:05.
    testing::ScopedEnv zoneinfo("ZONEINFO", "/nonexistent");
    testing::ScopedEnv tz("TZ", "Asia/Tokyo");
    expectLines(
        {show(*loader, "Custom/Zone"), show(*loader, "Local")},
        {{"Custom/Zone => " + kKolkata + " [Custom/Zone]"}, {"Local => " + kParis + " [Local]"}});
  }
  // An empty ZONEINFO is no source at all.
  testing::ScopedEnv zoneinfo("ZONEINFO", "");
  expectLines({show(ZoneLoader::fromEnvironment(), "No/Such")},
              {{"No/Such => error: unknown time zone No/Such"}});
}

// ---- zip archives ---------------------------------------------------------------------------

struct ZipEntry {
  std::string name;
  std::string content;
  bool deflate = false;
  // Flips the lowest bit of the recorded CRC in both headers and leaves the data intact, so the
  // checksum is the only thing wrong with the entry.
  bool corruptCrc = false;
};

// Appends the low byte first, as zip requires: 0x04034b50 with 4 bytes becomes 50 4B 03 04. Higher
// bytes beyond the given count are dropped, and the count must not exceed 4, since shifting a
// 32-bit value by 32 is undefined.
void putLE(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string rawDeflate(const std::string& in) {
  z_stream zs{};
  // Negative window bits make zlib emit bare deflate data without its own header and trailer,
  // which is the form zip entries hold.
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  // deflateBound is an upper limit on the output, so the single Z_FINISH call below has room to
  // end the stream.
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // Cuts off the unused part of the buffer; otherwise its zero bytes would count as compressed
  // data in the archive.
  out.resize(zs.total_out);
  EXPECT_EQ(deflateEnd(&zs), Z_OK);
  return out;
}

// A zip archive as zip tools write it: local headers and data, the central directory, and an
// end record followed by an archive comment.
std::string buildZip(const std::vector<ZipEntry>& entries, const std::string& comment) {
  std::string body, directory;
  for (const ZipEntry& e : entries) {
    const std::string data = e.deflate ? rawDeflate(e.content) : e.content;
    // Zip records the CRC of the uncompressed content, for deflated entries too.
    uint32_t crc = static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(e.content.data()),
                                               static_cast<uInt>(e.content.size())));
    if (e.corruptCrc) crc ^= 1;
    // Taken before anything of this entry is appended, so it points at the local header. It is
    // also the offset in the finished archive, because body comes first there.
    const uint32_t offset = static_cast<uint32_t>(body.size());
    // These 24 bytes are the same in the local header and in the central directory record, which
    // differ only in what surrounds them.
    auto common = [&](std::string& out) {
      putLE(out, 20, 2);                 // version needed
      putLE(out, 0, 2);                  // flags
      putLE(out, e.deflate ? 8 : 0, 2);  // method
      putLE(out, 0, 4);                  // time and date
      putLE(out, crc, 4);
      putLE(out, static_cast<uint32_t>(data.size()), 4);
      putLE(out, static_cast<uint32_t>(e.content.size()), 4);
      putLE(out, static_cast<uint32_t>(e.name.size()), 2);
    };
    putLE(body, 0x04034b50, 4);
    common(body);
    // The local header announces 4 extra bytes while the directory record says 0, so a reader must
    // use the local lengths to find the data. For Custom/Stored, first in the archive, the data
    // starts at 30 + 13 + 4 = 47, not at 43.
    putLE(body, 4, 2);  // extra field length
    body += e.name;
    // The explicit length keeps the two NUL bytes, where a plain literal would end at the first
    // one.
    body += std::string("\xFE\xCA\x00\x00", 4);
    body += data;

    putLE(directory, 0x02014b50, 4);
    putLE(directory, 20, 2);  // version made by
    common(directory);
    putLE(directory, 0, 2);  // extra
    putLE(directory, 0, 2);  // comment
    putLE(directory, 0, 2);  // disk
    putLE(directory, 0, 2);  // internal attributes
    putLE(directory, 0, 4);  // external attributes
    putLE(directory, offset, 4);
    directory += e.name;
  }
  std::string zip = body + directory;
  // The end record takes 22 bytes before the comment. With the 18-byte comment used below it
  // starts 40 bytes before the end of the archive, so a reader has to search backwards for it.
  putLE(zip, 0x06054b50, 4);
  putLE(zip, 0, 2);
  putLE(zip, 0, 2);
  putLE(zip, static_cast<uint32_t>(entries.size()), 2);
  putLE(zip, static_cast<uint32_t>(entries.size()), 2);
  putLE(zip, static_cast<uint32_t>(directory.size()), 4);
  // The directory follows the body directly, so the body's size is the directory's start.
  putLE(zip, static_cast<uint32_t>(body.size()), 4);
  putLE(zip, static_cast<uint32_t>(comment.size()), 2);
  return zip + comment;
}

TEST(ZoneLoaderTest, ZoneinfoZipArchiveIsSearchedFirst) {
  const std::string kolkata = testing::readFile(kSystem + "Asia/Kolkata");
  const std::string tokyo = testing::readFile(kSystem + "Asia/Tokyo");
  const std::string paris = testing::readFile(kSystem + "Europe/Paris");
  testing::TempDir dir;
  const auto zip = dir.write("zones.zip", buildZip(
                                              {
                                                  {"Custom/Stored", kolkata},
                                                  {"Custom/Deflated", tokyo, true},
                                                  {"Europe/Paris", kolkata, true},
                                                  {"Bad/Crc", paris, false, true},
                                                  {"Not/TZif", "hello", true},
                                              },
                                              "an archive comment"));
  // Bad/Crc holds valid Paris bytes, so only the checksum can refuse it. Custom is merely a prefix
  // of entry names and must not match an entry.
  const std::vector<std::string> got = showAll(
      withZoneinfo(zip.string()), {"Custom/Stored", "Custom/Deflated", "Europe/Paris",
                                   "America/New_York", "Bad/Crc", "Not/TZif", "Custom", "No/Such"});
  expectLines(got, {
                       {"Custom/Stored => " + kKolkata + " [Custom/Stored]"},
                       {"Custom/Deflated => " + kTokyo + " [Custom/Deflated]"},
                       {"Europe/Paris => " + kKolkata + " [Europe/Paris]"},
                       {"America/New_York => " + kNewYork + " [America/New_York]"},
                       {"Bad/Crc => error: ", "checksum"},
                       {"Not/TZif => error: ", "Not/TZif"},
                       {"Custom => error: unknown time zone Custom"},
                       {"No/Such => error: unknown time zone No/Such"},
                   });
}

TEST(ZoneLoaderTest, UnusableZoneinfoFallsBackToTheSystemDirectories) {
  testing::TempDir dir;
  const auto notZip = dir.write("zones.zip", "this is not a zip archive at all");
  struct Case {
    std::string zoneinfo;
    std::string missingError;  // what a zone found nowhere reports
  };
  const Case cases[] = {
      {"/nonexistent/zoneinfo", "unknown time zone No/Such"},
      {notZip.string(), "bad zip archive"},  // the broken archive is worth telling
      {"", "unknown time zone No/Such"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zoneinfo);
    // An empty zoneinfo is passed as nullopt, meaning no source, and not as a path.
    const std::vector<std::string> got =
        showAll(withZoneinfo(c.zoneinfo.empty() ? std::nullopt : std::optional(c.zoneinfo)),
                {"Europe/Paris", "No/Such"});
    expectLines(got, {{"Europe/Paris => " + kParis + " [Europe/Paris]"},
                      {"No/Such => error: ", c.missingError}});
  }
}

// ---- the local zone -------------------------------------------------------------------------

TEST(ZoneLoaderTest, LocalZoneFollowsTZ) {
  // With TZ unset the host's /etc/localtime decides, UTC when it can't be read.
  ZonePtr host = parseTZif("Local", testing::readFile("/etc/localtime"), nullptr);
  // The wanted text is computed from the host's own file, so this row holds whatever zone the
  // machine is set to.
  const std::string hostText = formatInstant(Instant{kProbeInstant, 0, host ? host : utcZone()});
  struct Case {
    std::optional<std::string> tz;
    std::string want;
  };
  // One leading colon makes no difference, and an absolute path names a file directly, which load
  // by name refuses. A TZ that cannot be used gives UTC and does not fall back to /etc/localtime.
  const Case cases[] = {
      {std::nullopt, hostText},
      {"", kUTC},
      {":", kUTC},
      {"UTC", kUTC},
      {"Europe/Paris", kParis},
      {":Europe/Paris", kParis},
      {"/usr/share/zoneinfo/Asia/Kolkata", kKolkata},
      {":/usr/share/zoneinfo/Asia/Tokyo", kTokyo},
      {"Nowhere/Land", kUTC},
      {"../../../usr/share/zoneinfo/Asia/Tokyo", kUTC},  // refused like any lookup
      {"/nonexistent/zone", kUTC},
      {"/etc", kUTC},  // a directory
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz ? "TZ=" + *c.tz : "TZ unset");
    const ZoneLoader loader(ZoneSources{std::nullopt, c.tz});
    // local() and the name Local must agree, and the zone is called Local even when UTC stands in.
    expectLines({describe(loader.local()), show(loader, "Local")},
                {{c.want + " [Local]"}, {"Local => " + c.want + " [Local]"}});
  }
}

TEST(ZoneLoaderTest, LocalZoneWithoutTZComesFromTheLocaltimeFile) {
  testing::TempDir dir;
  struct Case {
    std::string localtime;
    std::string want;
  };
  const Case cases[] = {
      {kSystem + "Asia/Tokyo", kTokyo},
      {dir.write("broken", "TZif2 but nothing else").string(), kUTC},
      {(dir.path() / "missing").string(), kUTC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.localtime);
    // The third source replaces /etc/localtime, so the result does not depend on the host.
    const ZoneLoader loader(ZoneSources{std::nullopt, std::nullopt, c.localtime});
    EXPECT_EQ(describe(loader.local()), c.want + " [Local]");
  }
}

}  // namespace
}  // namespace atera
