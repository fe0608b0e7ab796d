// Our own parser: no packaged dotenv library follows these exact quoting, comment and
// expansion rules, and the behaviour of existing deployments depends on them.
#include "service/dotenv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "base/text.h"

namespace atera {
namespace {

bool isNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// A segment between two "#" that opens or closes a quoted stretch: exactly one double quote,
// or exactly one single quote.
bool isQuoteSegment(std::string_view segment) {
  std::size_t doubles = 0, singles = 0;
  for (char c : segment) {
    if (c == '"') ++doubles;
    if (c == '\'') ++singles;
  }
  return doubles == 1 || singles == 1;
}

// Drops everything from a "#" that doesn't lie between quotes, by the segment rule: segments
// are kept while a quote segment has opened a stretch that no later quote segment has closed.
std::string removeComment(std::string_view line) {
  if (line.find('#') == std::string_view::npos) return std::string(line);
  std::string out;
  bool quoted = false;
  bool first = true;
  bool anyRetained = false;
  std::size_t start = 0;
  while (true) {
    std::size_t hash = line.find('#', start);
    std::string_view segment =
        line.substr(start, hash == std::string_view::npos ? std::string_view::npos : hash - start);
    bool keep;
    if (quoted) {
      keep = true;
      if (isQuoteSegment(segment)) quoted = false;
    } else if (isQuoteSegment(segment)) {
      keep = true;
      quoted = true;
    } else {
      keep = first;
    }
    if (keep) {
      if (anyRetained) out.push_back('#');
      out.append(segment);
      anyRetained = true;
    }
    first = false;
    if (hash == std::string_view::npos) break;
    start = hash + 1;
  }
  return out;
}

// Pairs a backslash with the character after it; "\n" and "\r" become the control characters.
std::string escapePass(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char next = s[i + 1];
      if (next == 'n') {
        out.push_back('\n');
      } else if (next == 'r') {
        out.push_back('\r');
      } else {
        out.push_back('\\');
        out.push_back(next);
      }
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A backslash before anything but "$" is dropped and the next character kept as it is; the
// "\$" pairs are left for the expansion, which turns them into a literal dollar sign.
std::string unescapePass(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] != '$') {
      out.push_back(s[i + 1]);
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

using Table = std::map<std::string, std::string, std::less<>>;

// Replaces each stretch "[\]$[{][NAME][}]". "$(" is no reference: "(" ends the stretch at the
// dollar sign, which has no name and so stays.
// `budget` is what the file's expansions may still write, bytes: false, with `out` left partly
// written, once one would pass it.
bool expand(std::string_view s, const Table& earlier, std::size_t* budget, std::string& out) {
  out.clear();
  std::size_t i = 0;
  while (i < s.size()) {
    bool escaped = s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '$';
    if (s[i] != '$' && !escaped) {
      if (*budget == 0) return false;
      --*budget;
      out.push_back(s[i++]);
      continue;
    }
    std::size_t start = i;
    if (escaped) ++i;
    ++i;  // the dollar sign
    if (i < s.size() && s[i] == '{') ++i;
    std::size_t nameStart = i;
    while (i < s.size() && isNameChar(s[i])) ++i;
    std::string_view name = s.substr(nameStart, i - nameStart);
    if (i < s.size() && s[i] == '}') ++i;
    std::string_view stretch = s.substr(start, i - start);
    std::string_view piece = stretch;
    if (escaped) {
      piece.remove_prefix(1);
    } else if (!name.empty()) {
      auto it = earlier.find(name);
      piece = it != earlier.end() ? std::string_view(it->second) : std::string_view();
    }
    if (piece.size() > *budget) return false;
    *budget -= piece.size();
    out.append(piece.data(), piece.size());
  }
  return true;
}

// False when its expansion would pass what is left of `budget`.
bool parseValue(std::string_view raw, const Table& earlier, std::size_t* budget,
                std::string& value) {
  std::string_view v = trimSpaces(raw);
  if (v.size() < 2) {
    value = std::string(v);
    return true;
  }
  if (v.front() == '\'' && v.back() == '\'') {
    value = std::string(v.substr(1, v.size() - 2));
    return true;
  }
  if (v.front() == '"' && v.back() == '"') {
    return expand(unescapePass(escapePass(v.substr(1, v.size() - 2))), earlier, budget, value);
  }
  return expand(v, earlier, budget, value);
}

// Handles one line that isn't skipped; false when it holds no separator or its value's
// expansion passes what is left of `budget`.
bool parseLine(std::string_view rawLine, Table& table, std::vector<DotenvEntry>& entries,
               std::map<std::string, std::size_t, std::less<>>& index, std::size_t* budget) {
  std::string line = removeComment(rawLine);
  std::size_t colon = line.find(':');
  std::size_t equals = line.find('=');
  std::size_t sep = (colon != std::string::npos && (equals == std::string::npos || colon < equals))
                        ? colon
                        : equals;
  if (sep == std::string::npos) return false;
  std::string_view keyText = std::string_view(line).substr(0, sep);
  if (keyText.starts_with("export")) keyText.remove_prefix(6);
  std::string key(trimSpaces(keyText));
  std::string value;
  if (!parseValue(std::string_view(line).substr(sep + 1), table, budget, value)) return false;
  table[key] = value;
  auto found = index.find(key);
  if (found == index.end()) {
    index.emplace(key, entries.size());
    entries.push_back({key, std::move(value)});
  } else {
    entries[found->second].value = std::move(value);
  }
  return true;
}

bool hasZeroByte(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

std::optional<std::vector<DotenvEntry>> parseDotenv(std::string_view text) {
  Table table;
  std::map<std::string, std::size_t, std::less<>> index;
  std::vector<DotenvEntry> entries;
  std::size_t budget = kDotenvMaxExpanded;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    bool last = lf == std::string_view::npos;
    std::string_view line = text.substr(pos, last ? std::string_view::npos : lf - pos);
    pos = last ? text.size() : lf + 1;
    // The limit counts a carriage return before the line feed, so check before removing it.
    if (line.size() > kDotenvMaxLine) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view trimmed = trimBlanks(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    if (!parseLine(line, table, entries, index, &budget)) return std::nullopt;
  }
  return entries;
}

void applyDotenv(const std::vector<DotenvEntry>& entries) {
  for (const auto& e : entries) {
    if (e.key.empty() || e.key.find('=') != std::string::npos || hasZeroByte(e.key) ||
        hasZeroByte(e.value)) {
      continue;
    }
    if (std::getenv(e.key.c_str()) != nullptr) continue;
    ::setenv(e.key.c_str(), e.value.c_str(), 0);
  }
}

bool loadDotenv(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buffer[65536];
  bool ok = true;
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;  // a directory fails here with EISDIR
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return false;
  auto entries = parseDotenv(text);
  if (!entries) return false;
  applyDotenv(*entries);
  return true;
}

}  // namespace atera
