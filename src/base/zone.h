// Time zones read from the IANA database in TZif form, and the loader that finds them by name
// and knows the local zone.
//
// Zones and loaders are immutable once built (zones shared by pointer): thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace atera {

// What a zone says about one instant. `abbrev` points into the zone: keep the zone alive while
// using it.
struct ZoneOffset {
  int32_t offset = 0;       // seconds east of UTC
  std::string_view abbrev;  // "CET", "UTC", ... ; empty for a zone without abbreviations
  bool isDST = false;
};

class Zone {
 public:
  virtual ~Zone() = default;
  // The name the zone was loaded under ("Europe/Paris", "UTC", "Local"); may be empty.
  virtual const std::string& name() const = 0;
  // The offset and abbreviation in force at `unixSeconds`. Before the first transition the
  // zone's earliest standard-time rule applies; after the last, the last rule (or the
  // footer's rule, when the file has one).
  virtual ZoneOffset lookup(int64_t unixSeconds) const = 0;
};

using ZonePtr = std::shared_ptr<const Zone>;

// UTC (name "UTC", abbreviation "UTC", offset 0).
ZonePtr utcZone();

// A zone with one fixed offset. An empty `name` gives a zone without an abbreviation.
ZonePtr fixedZone(std::string name, int32_t offsetSeconds);

// Builds a zone from the bytes of a TZif file (versions 1 to 4). Returns null and sets *error
// (when given) for bytes that are not a usable TZif file; never reads outside `data`.
ZonePtr parseTZif(std::string name, std::string_view data, std::string* error);

// Where zones come from: the directory or zip archive ZONEINFO names, and the variables that
// decide the local zone. Captured once, when the loader is built.
struct ZoneSources {
  std::optional<std::string> zoneinfo;  // searched before the system directories; unset: not
  std::optional<std::string> tz;        // the TZ variable; unset: `localtime` decides
  std::string localtime = "/etc/localtime";
};

// The zone database as one process sees it, built at start from its sources. The local zone
// is read when the loader is built; zone files are read at each lookup (nothing cached).
// Immutable once built: thread-safe.
class ZoneLoader {
 public:
  explicit ZoneLoader(ZoneSources sources);
  // The sources the environment names now: ZONEINFO (empty counts as unset) and TZ.
  static ZoneLoader fromEnvironment();

  // The local zone, named "Local": the zone TZ names (":" prefix allowed; an empty TZ is UTC;
  // an unusable one is UTC), else the `localtime` file, else UTC.
  const ZonePtr& local() const { return local_; }

  // Loads a zone by IANA name. "" and "UTC" give UTC, "Local" the local zone, without a
  // lookup. A name containing ".." or beginning with "/" or "\" is refused. Otherwise the zone
  // file is read from the ZONEINFO source when there is one, then from /usr/share/zoneinfo/,
  // /usr/share/lib/zoneinfo/ and /usr/lib/locale/TZ/. Returns null and sets *error (when
  // given) on failure.
  ZonePtr load(std::string_view name, std::string* error) const;

 private:
  std::optional<std::string> zoneinfo_;
  ZonePtr local_;
};

}  // namespace atera
