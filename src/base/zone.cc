// Zone lookup by name: fixed zones, the local zone, and zone files read from directories or a
// zip archive (our own reader; see tzif.cc for why no zone library is used).
#include "base/zone.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

namespace atera {
namespace {

// No zone file comes near this; anything larger is not one.
constexpr size_t kMaxZoneFileSize = 10 << 20;

// Listed in search order. Each ends in a slash because buildLocalZone appends the zone name
// directly.
constexpr const char* kSystemZoneDirs[] = {
    "/usr/share/zoneinfo/",
    "/usr/share/lib/zoneinfo/",
    "/usr/lib/locale/TZ/",
};

// A zone whose lookup ignores the instant and gives one offset, never daylight time. It serves
// UTC, caller-made offsets and the fallback for the local zone.
class FixedZone final : public Zone {
 public:
  FixedZone(std::string name, std::string abbrev, int32_t offset)
      : name_(std::move(name)), abbrev_(std::move(abbrev)), offset_(offset) {}
  const std::string& name() const override { return name_; }
  ZoneOffset lookup(int64_t) const override { return ZoneOffset{offset_, abbrev_, false}; }

 private:
  std::string name_;
  std::string abbrev_;
  int32_t offset_;
};

// Closes a file descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time, perhaps after the number had been reused
  // for another file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// kMissing comes without an error text and lets the search go on quietly; kFailed means the source
// was there but unusable, with the reason in *error.
enum class ReadResult { kOk, kMissing, kFailed };

// Opens `path` if it names a regular file; a missing file is told apart from other failures so
// that the lookup can move on to the next source quietly.
ReadResult openRegular(const std::string& path, std::optional<Fd>* fd, off_t* size,
                       std::string* error) {
  // O_NONBLOCK: a FIFO planted in a zone directory must not hang the lookup.
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ReadResult::kMissing;
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return ReadResult::kFailed;
  }
  // Handing the descriptor over before fstat means the failure return below closes it too.
  // Checking the open descriptor rather than the path ensures that the file tested is the file
  // read.
  fd->emplace(raw);
  struct stat st {};
  if (::fstat(raw, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path + " is not a regular file";
    return ReadResult::kFailed;
  }
  *size = st.st_size;
  return ReadResult::kOk;
}

// Fills `out` with exactly `n` bytes from `offset`, or returns false. pread may deliver fewer
// bytes than asked, so the loop continues from `done`; a result of 0 means the file ended early
// and counts as failure.
bool readAt(int fd, off_t offset, size_t n, std::string* out) {
  out->resize(n);
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd, out->data() + done, n - done, offset + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

ReadResult readZoneFile(const std::string& path, std::string* data, std::string* error) {
  std::optional<Fd> fd;
  off_t size = 0;
  ReadResult r = openRegular(path, &fd, &size, error);
  if (r != ReadResult::kOk) return r;
  // The cast turns a negative size into a huge one, so this one comparison refuses both before
  // readAt allocates the buffer.
  if (static_cast<uint64_t>(size) > kMaxZoneFileSize) {
    *error = path + " is too large for a zone file";
    return ReadResult::kFailed;
  }
  if (!readAt(fd->get(), 0, static_cast<size_t>(size), data)) {
    *error = "cannot read " + path;
    return ReadResult::kFailed;
  }
  return ReadResult::kOk;
}

// Little-endian, as zip stores its numbers: bytes 34 12 give 0x1234. The casts to uint8_t keep a
// byte of 0x80 or more from being sign-extended over the other half.
uint16_t le16(const char* p) {
  return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | static_cast<uint8_t>(p[1]) << 8);
}
uint32_t le32(const char* p) {
  return static_cast<uint32_t>(le16(p)) | static_cast<uint32_t>(le16(p + 2)) << 16;
}

bool inflateRaw(std::string_view in, size_t outSize, std::string* out) {
  out->assign(outSize, '\0');
  z_stream zs{};
  // Negative window bits select raw deflate data, since zip entries carry no zlib header or
  // trailer.
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out->data());
  zs.avail_out = static_cast<uInt>(outSize);
  int rc = inflate(&zs, Z_FINISH);
  // The output buffer has exactly the size the directory promised, so a stream that is longer
  // never reaches Z_STREAM_END and one that is shorter fails the total_out test.
  bool ok = rc == Z_STREAM_END && zs.total_out == outSize;
  if (inflateEnd(&zs) != Z_OK) ok = false;
  return ok;
}

// Reads the entry called `name` from the zip archive at `path`, through its central directory.
// Stored and deflated entries are read; zip64, encrypted and other entries are refused.
ReadResult readZipEntry(const std::string& path, std::string_view name, std::string* data,
                        std::string* error) {
  std::optional<Fd> fd;
  off_t size = 0;
  ReadResult r = openRegular(path, &fd, &size, error);
  if (r != ReadResult::kOk) return r;
  auto bad = [&](const char* why) {
    *error = "bad zip archive " + path + ": " + why;
    return ReadResult::kFailed;
  };
  // The end record is the last 22 bytes plus a comment of up to 65535 bytes.
  constexpr size_t kEndSize = 22;
  const size_t fileSize = static_cast<size_t>(size);
  if (fileSize < kEndSize) return bad("too short");
  const size_t tailSize = std::min<size_t>(fileSize, kEndSize + 0xFFFF);
  std::string tail;
  if (!readAt(fd->get(), static_cast<off_t>(fileSize - tailSize), tailSize, &tail)) {
    return bad("unreadable");
  }
  size_t end = std::string::npos;
  // Searches backwards from the last place a record could start. The signature may also occur by
  // chance inside the comment, so a match counts only if its comment length reaches exactly to the
  // end of the file. For a 1000-byte archive without a comment, i starts at 978 and 978 + 22 + 0
  // equals 1000.
  for (size_t i = tailSize - kEndSize + 1; i-- > 0;) {
    if (le32(&tail[i]) == 0x06054b50 && i + kEndSize + le16(&tail[i + 20]) == tailSize) {
      end = i;
      break;
    }
  }
  if (end == std::string::npos) return bad("no end of central directory");
  const uint16_t entries = le16(&tail[end + 10]);
  const uint32_t dirSize = le32(&tail[end + 12]);
  const uint32_t dirOffset = le32(&tail[end + 16]);
  // Summed in 64 bits, because two 32-bit values could wrap round and pass the test.
  if (uint64_t{dirOffset} + dirSize > fileSize) return bad("directory past the end");
  std::string dir;
  if (!readAt(fd->get(), dirOffset, dirSize, &dir)) return bad("unreadable directory");

  size_t pos = 0;
  for (uint16_t e = 0; e < entries; ++e) {
    constexpr size_t kDirHeader = 46;
    // `pos` never exceeds dir.size(), as the entryLen check below guards every advance, so the
    // subtraction can't wrap. The size test must come first: it keeps le32 within the buffer.
    if (dir.size() - pos < kDirHeader || le32(&dir[pos]) != 0x02014b50) {
      return bad("bad directory entry");
    }
    const uint16_t flags = le16(&dir[pos + 8]);
    const uint16_t method = le16(&dir[pos + 10]);
    const uint32_t crc = le32(&dir[pos + 16]);
    const uint32_t packed = le32(&dir[pos + 20]);
    const uint32_t unpacked = le32(&dir[pos + 24]);
    const uint16_t nameLen = le16(&dir[pos + 28]);
    const uint64_t entryLen =
        kDirHeader + uint64_t{nameLen} + le16(&dir[pos + 30]) + le16(&dir[pos + 32]);
    const uint32_t local = le32(&dir[pos + 42]);
    if (entryLen > dir.size() - pos) return bad("bad directory entry");
    std::string_view entryName(&dir[pos + kDirHeader], nameLen);
    pos += static_cast<size_t>(entryLen);
    // The method, size and encryption checks come after this line, so an unsupported entry
    // elsewhere in the archive doesn't prevent reading the wanted one.
    if (entryName != name) continue;

    if (flags & 1) return bad("encrypted entry");
    if (method != 0 && method != 8) return bad("unsupported compression");
    // Checked before anything is allocated for the entry, as inflateRaw reserves `unpacked` bytes
    // up front. A stored entry is copied as it is, so its two sizes must agree.
    if (unpacked > kMaxZoneFileSize || (method == 0 && packed != unpacked)) {
      return bad("bad entry size");
    }
    constexpr size_t kLocalHeader = 30;
    std::string header;
    if (uint64_t{local} + kLocalHeader > fileSize ||
        !readAt(fd->get(), local, kLocalHeader, &header) || le32(header.data()) != 0x04034b50) {
      return bad("bad local header");
    }
    // The name and extra field lengths are taken from the local header, because its extra field
    // may differ in length from the one in the central directory.
    const uint64_t dataOffset =
        uint64_t{local} + kLocalHeader + le16(&header[26]) + le16(&header[28]);
    if (dataOffset + packed > fileSize) return bad("entry past the end");
    std::string raw;
    if (!readAt(fd->get(), static_cast<off_t>(dataOffset), packed, &raw)) {
      return bad("unreadable entry");
    }
    if (method == 0) {
      *data = std::move(raw);
    } else if (!inflateRaw(raw, unpacked, data)) {
      return bad("entry does not inflate");
    }
    // The checksum covers the unpacked bytes, so it is tested after either way of obtaining them.
    if (crc32(0L, reinterpret_cast<const Bytef*>(data->data()), static_cast<uInt>(data->size())) !=
        crc) {
      return bad("checksum mismatch");
    }
    return ReadResult::kOk;
  }
  return ReadResult::kMissing;
}

// Directory or zip archive: whatever the path turns out to be.
ReadResult readFromSource(const std::string& source, std::string_view name, std::string* data,
                          std::string* error) {
  // If stat fails, the source is treated as a directory; opening a file below a path that doesn't
  // exist then gives kMissing, and the search moves on.
  struct stat st {};
  if (::stat(source.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    return readZipEntry(source, name, data, error);
  }
  std::string path = source;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
  return readZoneFile(path, data, error);
}

// Applied before a name is joined to a directory, so that the result stays below it. A NUL is
// refused because c_str() would end the path there. ".." is refused anywhere, even inside a
// component such as "a..b".
bool isSafeName(std::string_view name) {
  return !name.empty() && name[0] != '/' && name[0] != '\\' &&
         name.find("..") == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Tries each source in turn: a file that is present but unusable does not stop the search,
// but its error is the one reported when no later source has the zone.
ZonePtr loadFromSources(std::string_view name, const std::string* firstSource, std::string* error) {
  std::string firstError;
  auto attempt = [&](const std::string& source) -> ZonePtr {
    std::string data, why;
    switch (readFromSource(source, name, &data, &why)) {
      case ReadResult::kMissing:
        return nullptr;
      case ReadResult::kFailed:
        if (firstError.empty()) firstError = why;
        return nullptr;
      case ReadResult::kOk:
        break;
    }
    // Data that was read but doesn't parse counts as a failed source, so a corrupt file in the
    // first source can still be made good by a system directory.
    ZonePtr zone = parseTZif(std::string(name), data, &why);
    if (!zone && firstError.empty()) firstError = why;
    return zone;
  };
  if (firstSource) {
    if (ZonePtr z = attempt(*firstSource)) return z;
  }
  for (const char* dir : kSystemZoneDirs) {
    if (ZonePtr z = attempt(dir)) return z;
  }
  if (error) *error = firstError.empty() ? "unknown time zone " + std::string(name) : firstError;
  return nullptr;
}

// Never returns null: whatever can't be loaded ends in the fallback. An unset `tz` means the
// localtime file, while an empty one, or a lone ":", means UTC. Zones read from files are named
// "Local" too, whatever file they came from, and `zoneinfo` is not consulted.
ZonePtr buildLocalZone(const ZoneSources& sources) {
  // What the host uses when the local zone can't be determined.
  auto fallback = [] { return std::make_shared<FixedZone>("Local", "UTC", 0); };
  auto fromFile = [&](const std::string& path) -> ZonePtr {
    std::string data, why;
    if (readZoneFile(path, &data, &why) != ReadResult::kOk) return nullptr;
    return parseTZif("Local", data, nullptr);
  };
  if (!sources.tz) {
    ZonePtr z = fromFile(sources.localtime);
    return z ? z : fallback();
  }
  std::string_view name = *sources.tz;
  if (!name.empty() && name[0] == ':') name.remove_prefix(1);
  if (name.empty()) return fallback();
  // An absolute path is opened as given, without isSafeName, which would refuse its leading slash.
  if (name[0] == '/') {
    ZonePtr z = fromFile(std::string(name));
    return z ? z : fallback();
  }
  if (!isSafeName(name)) return fallback();
  for (const char* dir : kSystemZoneDirs) {
    if (ZonePtr z = fromFile(std::string(dir).append(name))) return z;
  }
  return fallback();
}

}  // namespace

ZonePtr utcZone() {
  static const ZonePtr utc = std::make_shared<FixedZone>("UTC", "UTC", 0);
  return utc;
}

ZonePtr fixedZone(std::string name, int32_t offsetSeconds) {
  // Copied first, since `name` is moved from in the call below.
  std::string abbrev = name;
  return std::make_shared<FixedZone>(std::move(name), std::move(abbrev), offsetSeconds);
}

// `sources` is partly moved from here, which is harmless as buildLocalZone reads only `tz` and
// `localtime`.
ZoneLoader::ZoneLoader(ZoneSources sources)
    : zoneinfo_(std::move(sources.zoneinfo)), local_(buildLocalZone(sources)) {}

ZoneLoader ZoneLoader::fromEnvironment() {
  ZoneSources sources;
  if (const char* v = std::getenv("ZONEINFO"); v != nullptr && *v != '\0') sources.zoneinfo = v;
  // Unlike ZONEINFO, an empty TZ is kept, because buildLocalZone treats empty and unset
  // differently.
  if (const char* v = std::getenv("TZ")) sources.tz = v;
  return ZoneLoader(std::move(sources));
}

// "UTC", the empty name and "Local" are answered without touching a file, and the match is
// case-sensitive. Any other name is read from its source again on each call. On failure the result
// is null, and `error` may be null if the reason isn't wanted.
ZonePtr ZoneLoader::load(std::string_view name, std::string* error) const {
  if (name.empty() || name == "UTC") return utcZone();
  if (name == "Local") return local_;
  if (!isSafeName(name)) {
    if (error) *error = "invalid location name";
    return nullptr;
  }
  return loadFromSources(name, zoneinfo_ ? &*zoneinfo_ : nullptr, error);
}

}  // namespace atera
