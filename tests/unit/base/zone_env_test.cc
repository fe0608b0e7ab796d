// ZONEINFO and TZ are read once per process, so each case runs this executable again as a
// child with its own environment: the child carries out a short script of zone operations,
// prints one line per lookup, and the parent compares the lines.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/instant.h"
#include "base/zone.h"
#include "support.h"

namespace atera {
namespace {

constexpr int64_t kProbeInstant = 1626246300;  // 2021-07-14T07:05:00Z
constexpr const char* kProbeVariable = "ATERA_ZONE_PROBE";

std::string describe(const ZonePtr& zone) {
  return formatInstant(Instant{kProbeInstant, 0, zone}) + " [" + zone->name() + "]";
}

// Script commands, separated by ';':
//   load NAME        prints "NAME => <instant in the zone> [zone name]" or "NAME => error: ..."
//   local            prints "<instant in the local zone> [zone name]"
//   copy FROM TO     replaces the file TO with a copy of FROM
//   setenv NAME VAL  changes the environment
void runProbeScript(const std::string& script) {
  std::istringstream commands(script);
  for (std::string command; std::getline(commands, command, ';');) {
    std::istringstream words(command);
    std::string verb, a, b;
    words >> verb;
    if (verb == "load") {
      std::getline(words >> std::ws, a);
      std::string error;
      ZonePtr zone = loadZone(a, &error);
      std::cout << a << " => " << (zone ? describe(zone) : "error: " + error) << "\n";
    } else if (verb == "local") {
      std::cout << describe(localZone()) << "\n";
    } else if (verb == "copy") {
      words >> a >> b;
      std::filesystem::copy_file(a, b, std::filesystem::copy_options::overwrite_existing);
    } else if (verb == "setenv") {
      words >> a >> b;
      ::setenv(a.c_str(), b.c_str(), 1);
    }
  }
  std::cout.flush();
}

// Runs before the test runner when this process is a probe child.
[[maybe_unused]] const bool kIsProbe = [] {
  if (const char* script = std::getenv(kProbeVariable)) {
    runProbeScript(script);
    std::_Exit(0);
  }
  return false;
}();

std::vector<std::string> runProbe(const std::string& script,
                                  std::map<std::string, std::optional<std::string>> env) {
  env[kProbeVariable] = script;
  testing::ChildProcess child({"/proc/self/exe"}, std::filesystem::current_path(), env);
  std::optional<int> status = child.wait(std::chrono::seconds(60));
  EXPECT_EQ(status, 0) << child.stderrText();
  std::vector<std::string> lines;
  std::istringstream out(child.stdoutText());
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  return lines;
}

// A wanted line: exact, or (for errors, whose detail may vary) a prefix plus a fragment.
struct Want {
  std::string text;
  std::string fragment = {};
};

void expectLines(const std::vector<std::string>& got, const std::vector<Want>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i].fragment.empty()) {
      EXPECT_EQ(got[i], want[i].text);
    } else {
      EXPECT_EQ(got[i].rfind(want[i].text, 0), 0u) << got[i];
      EXPECT_NE(got[i].find(want[i].fragment), std::string::npos) << got[i];
    }
  }
}

const std::string kSystem = "/usr/share/zoneinfo/";
const std::string kParis = "2021-07-14 09:05:00 +0200 CEST";
const std::string kKolkata = "2021-07-14 12:35:00 +0530 IST";
const std::string kTokyo = "2021-07-14 16:05:00 +0900 JST";
const std::string kNewYork = "2021-07-14 03:05:00 -0400 EDT";
const std::string kUTC = "2021-07-14 07:05:00 +0000 UTC";

TEST(ZoneEnvTest, ZoneinfoDirectoryIsSearchedFirstAndReadEachTime) {
  testing::TempDir dir;
  const std::string kolkata = testing::readFile(kSystem + "Asia/Kolkata");
  dir.write("Custom/Zone", kolkata);
  dir.write("Europe/Paris", kolkata);  // shadows the system's Paris
  dir.write("Europe/Rome", "not a zone file");
  dir.write("Bad/Zone", "TZif2 but nothing else");
  const std::string custom = (dir.path() / "Custom/Zone").string();

  const std::vector<std::string> got = runProbe(
      "load Custom/Zone;load Europe/Paris;load America/New_York;load Europe/Rome;"
      "load Bad/Zone;load No/Such;load ../Custom/Zone;"
      "copy " +
          kSystem + "Asia/Tokyo " + custom +
          ";load Custom/Zone;"
          "setenv ZONEINFO /nonexistent;load Custom/Zone;load UTC",
      {{"ZONEINFO", dir.path().string()}});
  expectLines(got, {
                       {"Custom/Zone => " + kKolkata + " [Custom/Zone]"},
                       {"Europe/Paris => " + kKolkata + " [Europe/Paris]"},
                       {"America/New_York => " + kNewYork + " [America/New_York]"},
                       // unusable there, so the system directory's file is read
                       {"Europe/Rome => " + kParis + " [Europe/Rome]"},
                       {"Bad/Zone => error: ", "Bad/Zone"},
                       {"No/Such => error: unknown time zone No/Such"},
                       {"../Custom/Zone => error: invalid location name"},
                       // the file changed: nothing was cached
                       {"Custom/Zone => " + kTokyo + " [Custom/Zone]"},
                       // ZONEINFO was read at the first lookup only
                       {"Custom/Zone => " + kTokyo + " [Custom/Zone]"},
                       {"UTC => " + kUTC + " [UTC]"},
                   });
}

// ---- zip archives ---------------------------------------------------------------------------

struct ZipEntry {
  std::string name;
  std::string content;
  bool deflate = false;
  bool corruptCrc = false;
};

void putLE(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string rawDeflate(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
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
    uint32_t crc = static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(e.content.data()),
                                               static_cast<uInt>(e.content.size())));
    if (e.corruptCrc) crc ^= 1;
    const uint32_t offset = static_cast<uint32_t>(body.size());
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
    putLE(body, 4, 2);  // extra field length
    body += e.name;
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
  putLE(zip, 0x06054b50, 4);
  putLE(zip, 0, 2);
  putLE(zip, 0, 2);
  putLE(zip, static_cast<uint32_t>(entries.size()), 2);
  putLE(zip, static_cast<uint32_t>(entries.size()), 2);
  putLE(zip, static_cast<uint32_t>(directory.size()), 4);
  putLE(zip, static_cast<uint32_t>(body.size()), 4);
  putLE(zip, static_cast<uint32_t>(comment.size()), 2);
  return zip + comment;
}

TEST(ZoneEnvTest, ZoneinfoZipArchiveIsSearchedFirst) {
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
  const std::vector<std::string> got = runProbe(
      "load Custom/Stored;load Custom/Deflated;load Europe/Paris;load America/New_York;"
      "load Bad/Crc;load Not/TZif;load Custom;load No/Such",
      {{"ZONEINFO", zip.string()}});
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

TEST(ZoneEnvTest, UnusableZoneinfoFallsBackToTheSystemDirectories) {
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
    const std::vector<std::string> got =
        runProbe("load Europe/Paris;load No/Such", {{"ZONEINFO", c.zoneinfo}});
    expectLines(got, {{"Europe/Paris => " + kParis + " [Europe/Paris]"},
                      {"No/Such => error: ", c.missingError}});
  }
}

// ---- the local zone -------------------------------------------------------------------------

TEST(ZoneEnvTest, LocalZoneFollowsTZ) {
  // With TZ unset the host's /etc/localtime decides, UTC when it can't be read.
  ZonePtr host = parseTZif("Local", testing::readFile("/etc/localtime"), nullptr);
  const std::string hostText = formatInstant(Instant{kProbeInstant, 0, host ? host : utcZone()});
  struct Case {
    std::optional<std::string> tz;
    std::string want;
  };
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
    // The local zone is read once: changing TZ afterwards changes nothing.
    const std::vector<std::string> got =
        runProbe("local;load Local;setenv TZ Asia/Tokyo;local", {{"TZ", c.tz}});
    expectLines(
        got, {{c.want + " [Local]"}, {"Local => " + c.want + " [Local]"}, {c.want + " [Local]"}});
  }
}

}  // namespace
}  // namespace atera
