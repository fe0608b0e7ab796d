// Gzip compression of a whole exposition body with zlib at its default level.
//
// A GzipStream is not thread-safe: one stream serves one body at a time. gzipCompress is
// thread-safe (each call has its own stream).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace atera::metrics {

// A deflate stream set up once and reset for every body: zlib's state (a few hundred KiB of
// window and hash tables) is allocated by the first body and reused by the next ones, instead
// of being allocated, zeroed and handed back to the system on every scrape.
class GzipStream {
 public:
  GzipStream();
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // Appends `data` compressed as one gzip member (RFC 1952, default compression level) to
  // *out. Returns false with zlib's reason in *error when compression fails; *out may then
  // hold a partial member, and the stream is set up afresh by the next call.
  bool compress(std::string_view data, std::string* out, std::string* error);

 private:
  struct State;
  std::unique_ptr<State> state_;  // zlib's stream, once set up
};

// One body with a stream of its own: the form for a single compression.
bool gzipCompress(std::string_view data, std::string* out, std::string* error);

}  // namespace atera::metrics
