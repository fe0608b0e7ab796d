// Gzip compression of a whole exposition body with zlib at its default level.
//
// A GzipStream is not thread-safe: one stream serves one body at a time. gzipCompress is
// thread-safe (each call has its own stream). A GzipPrefix is immutable once made: any number of
// streams may continue from it at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace atera::metrics {

class GzipPrefix;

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

  // Appends the gzip member of the body `prefix` then `rest` to *out: the prefix's compressed
  // bytes as they were made, then `rest` compressed from the prefix's state on. The bytes are
  // those compress gives for the whole body (zlib's output does not depend on how the input is
  // handed to it). Fails like compress.
  bool compressAfter(const GzipPrefix& prefix, std::string_view rest, std::string* out,
                     std::string* error);

 private:
  struct State;
  // Compresses `data` into *out on the stream set up in state_, to the member's end.
  bool finish(std::string_view data, std::string* out, std::string* error);

  std::unique_ptr<State> state_;  // zlib's stream, once set up
};

// The start of a gzip member: the first bytes of a body compressed, and the deflate stream's
// state after them, kept so that bodies which begin with those bytes are not compressed again
// from the start (GzipStream::compressAfter). Holds zlib's state (a few hundred KiB) for its life.
class GzipPrefix {
 public:
  // `data` compressed as the beginning of a body; null with zlib's reason in *error on failure.
  static std::shared_ptr<const GzipPrefix> make(std::string_view data, std::string* error);
  ~GzipPrefix();
  GzipPrefix(const GzipPrefix&) = delete;
  GzipPrefix& operator=(const GzipPrefix&) = delete;

  // The bytes zlib has written for the prefix so far (the member's header included).
  const std::string& compressed() const { return compressed_; }

 private:
  friend class GzipStream;
  struct State;
  GzipPrefix();

  std::string compressed_;
  std::unique_ptr<State> state_;  // the stream after the prefix; only copied from
};

// One body with a stream of its own: the form for a single compression.
bool gzipCompress(std::string_view data, std::string* out, std::string* error);

}  // namespace atera::metrics
