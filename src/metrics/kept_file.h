// A descriptor kept open for a collector's life, so that a scrape reads a /proc file again
// (pread at offset 0, fstat) instead of opening it. Internal to the collectors.
//
// Immutable once made: any thread may read through fd() at once.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace atera::metrics {

// -1 as fd() when the file could not be opened.
class KeptFile {
 public:
  KeptFile(const std::string& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC)) {}
  ~KeptFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;
  int fd() const { return fd_; }

 private:
  const int fd_;
};

}  // namespace atera::metrics
