// The dotenv loader: reads `.env`-style text into an ordered table of keys and values, then
// places the keys that the process environment doesn't hold yet into it. Parsing is a pure
// function so that every rule of the format can be checked on plain text.
//
// Not thread-safe where it touches the environment (applyDotenv, loadDotenv): call them at
// start-up, before any other thread exists.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace atera {

struct DotenvEntry {
  std::string key;
  std::string value;
  friend bool operator==(const DotenvEntry&, const DotenvEntry&) = default;
};

// The longest line the format accepts, its line feed not counted.
inline constexpr std::size_t kDotenvMaxLine = 65535;
// The most bytes the expanded values of one file may come to together: references to earlier
// values that themselves hold references grow a value twofold per line, so a few lines could
// otherwise ask for gigabytes.
inline constexpr std::size_t kDotenvMaxExpanded = std::size_t{16} << 20;

// Parses the whole content of a dotenv file. Returns the keys in the order of their first
// definition, each with the value of its last one, or nullopt when any line is longer than
// kDotenvMaxLine bytes or holds no separator, or when the values that expand references come to
// more than kDotenvMaxExpanded bytes together (the whole file is then refused). References
// "$NAME" and "${NAME}" expand from earlier lines of the same text only.
std::optional<std::vector<DotenvEntry>> parseDotenv(std::string_view text);

// Sets every entry whose key the environment doesn't hold (an existing key wins even when
// empty). Entries the environment can't take (empty key, "=" or a zero byte in the key, a zero
// byte in the value) are skipped without notice.
void applyDotenv(const std::vector<DotenvEntry>& entries);

// Reads, parses and applies the file at `path`. Returns false, having changed nothing, when the
// file is missing, unreadable (a directory included) or refused by parseDotenv.
bool loadDotenv(const std::filesystem::path& path);

}  // namespace atera
