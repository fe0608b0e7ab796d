#include "service/resident_pages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace atera {
namespace {

// One smaps entry: its header line and the counts that decide.
std::string entry(const std::string& head, int rss, int anonymous = 0, int privateDirty = 0,
                  int locked = 0, const std::string& flags = "rd ex mr mw me") {
  std::ostringstream o;
  o << head << "\nSize:                 64 kB\nRss:                 " << rss
    << " kB\nPss:                  4 kB\nShared_Clean:          0 kB\nShared_Dirty:          0 kB\n"
    << "Private_Clean:        " << rss << " kB\nPrivate_Dirty:        " << privateDirty
    << " kB\nAnonymous:            " << anonymous << " kB\nSwap:                  0 kB\n"
    << "Locked:               " << locked << " kB\nVmFlags: " << flags << " \n";
  return o.str();
}

// Which mappings may be given back: only private, non-writable file mappings with no page of
// the process's own; anything that may hold written data keeps its pages.
TEST(ResidentPagesTest, OnlyCleanReadOnlyFileMappingsAreReleasable) {
  struct Case {
    const char* name;
    std::string smaps;
    bool releasable;
  };
  const std::string lib = "   00001000 fe:00 42      /usr/lib/x86_64-linux-gnu/libz.so.1.2.13";
  const Case cases[] = {
      {"text of a library", entry("7f0000000000-7f0000010000 r-xp" + lib, 48), true},
      {"read-only data", entry("7f0000010000-7f0000020000 r--p" + lib, 8), true},
      {"nothing resident", entry("7f0000000000-7f0000010000 r-xp" + lib, 0), false},
      {"writable data", entry("7f0000020000-7f0000021000 rw-p" + lib, 4, 4, 4), false},
      {"writable but never written", entry("7f0000020000-7f0000021000 rw-p" + lib, 4), false},
      {"RELRO: read-only, written by the loader",
       entry("7f0000021000-7f0000022000 r--p" + lib, 4, 4, 4), false},
      {"a copied page without dirty count", entry("7f0000021000-7f0000022000 r--p" + lib, 4, 4),
       false},
      {"locked", entry("7f0000000000-7f0000010000 r-xp" + lib, 48, 0, 0, 48, "rd ex mr lo"), false},
      {"shared mapping", entry("7f0000000000-7f0000010000 r--s" + lib, 48), false},
      {"anonymous", entry("7f0000030000-7f0000040000 rw-p 00000000 00:00 0 ", 64, 64, 64), false},
      {"the stack", entry("7ffc00000000-7ffc00021000 rw-p 00000000 00:00 0  [stack]", 16, 16, 16),
       false},
      {"vdso", entry("7ffc00100000-7ffc00102000 r-xp 00000000 00:00 0  [vdso]", 8), false},
      {"a deleted file",
       entry("7f0000000000-7f0000010000 r-xp 00000000 fe:00 7  /opt/x/lib.so (deleted)", 48),
       false},
  };
  for (const Case& c : cases) {
    const std::vector<PageRange> ranges = releasableRanges(c.smaps);
    ASSERT_EQ(ranges.size(), c.releasable ? 1U : 0U) << c.name;
    if (c.releasable) {
      EXPECT_EQ(ranges[0].end - ranges[0].begin, 0x10000U) << c.name;
      EXPECT_GT(ranges[0].resident_bytes, 0U) << c.name;
    }
  }
}

// In a whole list each mapping is judged by its own counts, the last one included.
TEST(ResidentPagesTest, EachMappingOfAListIsJudgedOnItsOwn) {
  const std::string lib = "   00000000 fe:00 9      /usr/bin/atera-alerts-exporter";
  const std::string smaps = entry("555500000000-555500004000 r--p" + lib, 16) +
                            entry("555500004000-555500008000 rw-p" + lib, 16, 16, 16) +
                            entry("555500008000-55550000c000 r-xp" + lib, 12);
  const std::vector<PageRange> ranges = releasableRanges(smaps);
  ASSERT_EQ(ranges.size(), 2U);
  EXPECT_EQ(ranges[0].begin, 0x555500000000U);
  EXPECT_EQ(ranges[0].resident_bytes, 16U * 1024);
  EXPECT_EQ(ranges[1].begin, 0x555500008000U);
  EXPECT_EQ(ranges[1].resident_bytes, 12U * 1024);
}

long residentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// In this very process: the resident size falls, and code and data given back work on (their
// pages come back from the files), written data included.
TEST(ResidentPagesTest, ReleasingLowersTheResidentSizeAndKeepsTheProcessWhole) {
  static std::string written = "written before the release";  // a page of the process's own
  const long before = residentKb();
  const uint64_t released = releaseStartupPages();
  const long after = residentKb();
  EXPECT_GT(released, 256U * 1024) << "a test program maps more than 256 kB of code";
  EXPECT_LT(after, before - 256) << "before " << before << " kB, after " << after << " kB";
  EXPECT_EQ(written, "written before the release");
  std::ostringstream text;  // library code and read-only data, read again
  text << 1.5 << " " << std::hex << 255;
  EXPECT_EQ(text.str(), "1.5 ff");
}

}  // namespace
}  // namespace atera
