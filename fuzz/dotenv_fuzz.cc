// Parses arbitrary bytes as a dotenv file: never crashes, and an accepted file's keys are
// unique and free of the bytes that the line split and the separator rule consume.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "service/dotenv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = atera::parseDotenv(text);
  if (!entries) return 0;
  std::set<std::string_view> keys;
  for (const auto& e : *entries) {
    if (!keys.insert(e.key).second) __builtin_trap();
    if (e.key.find('\n') != std::string::npos || e.key.find('=') != std::string::npos) {
      __builtin_trap();
    }
  }
  return 0;
}
