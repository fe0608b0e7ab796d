// Runs a fuzz target over every file of the corpus directories (or files) given as arguments,
// so the targets build and run under any compiler.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int runFile(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p = argv[i];
    if (std::filesystem::is_directory(p)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(p)) {
        if (entry.is_regular_file()) runs += runFile(entry.path());
      }
    } else if (std::filesystem::is_regular_file(p)) {
      runs += runFile(p);
    }
  }
  // An empty run means a missing corpus: fail so that it cannot rot unnoticed.
  std::printf("replayed %d inputs\n", runs);
  return runs > 0 ? 0 : 1;
}
