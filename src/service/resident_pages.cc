#include "service/resident_pages.h"

#include <sys/mman.h>

#include <charconv>
#include <optional>
#include <string>

#include "service/web_config.h"

namespace atera {
namespace {

// One mapping of smaps while it is read: its header line's fields and the counts that decide.
struct Mapping {
  uintptr_t begin = 0, end = 0;
  bool candidate = false;  // a private, non-writable mapping of a file still there
  uint64_t rss_kb = 0;
  bool own_pages = false;  // anonymous, swapped or locked pages: it keeps every page
};

std::optional<uintptr_t> hexNumber(std::string_view text) {
  uintptr_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The header line of a mapping ("begin-end perms offset dev inode path"), or nothing when the
// line is one of its counts ("Rss:  12 kB").
std::optional<Mapping> header(std::string_view line) {
  const size_t dash = line.find('-');
  const size_t space = line.find(' ');
  if (dash == std::string_view::npos || space == std::string_view::npos || dash > space) {
    return std::nullopt;
  }
  const auto begin = hexNumber(line.substr(0, dash));
  const auto end = hexNumber(line.substr(dash + 1, space - dash - 1));
  if (!begin || !end) return std::nullopt;
  Mapping m;
  m.begin = *begin;
  m.end = *end;
  const std::string_view perms = line.substr(space + 1, 4);
  // The path is the sixth field; it may itself hold blanks.
  size_t at = space;
  for (int field = 0; field < 4 && at != std::string_view::npos; ++field) {
    at = line.find_first_not_of(' ', at + 1);
    if (at != std::string_view::npos) at = line.find(' ', at);
  }
  std::string_view path;
  if (at != std::string_view::npos) {
    const size_t start = line.find_first_not_of(' ', at);
    if (start != std::string_view::npos) path = line.substr(start);
  }
  m.candidate = perms.size() == 4 && perms[1] != 'w' && perms[3] == 'p' && path.starts_with('/') &&
                !path.ends_with(" (deleted)");
  return m;
}

// The number of a count line "Name:   123 kB" whose name is `name`.
std::optional<uint64_t> count(std::string_view line, std::string_view name) {
  if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') {
    return std::nullopt;
  }
  std::string_view rest = line.substr(name.size() + 1);
  const size_t start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) return std::nullopt;
  rest = rest.substr(start);
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

void finish(const std::optional<Mapping>& m, std::vector<PageRange>* out) {
  if (m && m->candidate && !m->own_pages && m->rss_kb > 0 && m->end > m->begin) {
    out->push_back(PageRange{m->begin, m->end, m->rss_kb * 1024});
  }
}

}  // namespace

std::vector<PageRange> releasableRanges(std::string_view smaps) {
  std::vector<PageRange> out;
  std::optional<Mapping> current;
  size_t pos = 0;
  while (pos < smaps.size()) {
    size_t eol = smaps.find('\n', pos);
    if (eol == std::string_view::npos) eol = smaps.size();
    const std::string_view line = smaps.substr(pos, eol - pos);
    pos = eol + 1;
    if (std::optional<Mapping> next = header(line)) {
      finish(current, &out);
      current = next;
      continue;
    }
    if (!current) continue;
    if (auto rss = count(line, "Rss")) current->rss_kb = *rss;
    for (std::string_view own : {"Anonymous", "Swap", "Locked", "Private_Dirty", "Shared_Dirty"}) {
      if (auto v = count(line, own); v && *v > 0) current->own_pages = true;
    }
    // Locked, or a mapping of device memory: the kernel would refuse it anyway.
    if (line.starts_with("VmFlags:") && (line.find(" lo ") != std::string_view::npos ||
                                         line.find(" io ") != std::string_view::npos ||
                                         line.find(" pf ") != std::string_view::npos)) {
      current->own_pages = true;
    }
  }
  finish(current, &out);
  return out;
}

uint64_t releaseStartupPages() {
  std::string smaps;
  if (!readWholeFile("/proc/self/smaps", &smaps)) return 0;
  uint64_t released = 0;
  for (const PageRange& r : releasableRanges(smaps)) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the addresses come from the kernel's own list.
    void* const at = reinterpret_cast<void*>(r.begin);
    if (::madvise(at, r.end - r.begin, MADV_DONTNEED) == 0) released += r.resident_bytes;
  }
  return released;
}

}  // namespace atera
