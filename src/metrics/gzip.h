// Gzip compression of a whole exposition body with zlib, and of a small one with libdeflate.
//
// Two kinds of body. A body of at most kGzipSmallBodyMaxBytes (an exposition without alerts is
// about 5 KB) is compressed whole in one call at libdeflate's level 1: on the first 5.6 KB of
// the demo exposition it took 23 us against 42 us of zlib's level 1 (window 2^14, memory level
// 6, the parameters used before) for a member of 974 against 1,010 bytes, in one run on the
// shared machine. A larger body (those of alerts, up to tens of MB) is compressed on a zlib
// stream at level 1, with zlib's default window and memory: on a pass of 10,000 alerts (a
// 3.6 MB body) that takes about 15 ms against 40 ms at the default level, for 237 KB against
// 184 KB sent, and the compression of each new pass's families had been the largest single cost
// of a scrape's CPU. The kept prefixes (GzipPrefix) of a pass's families, which only begin large
// bodies, are made with the same parameters, so that a body continued from a prefix is that body
// compressed whole (a stream continued from a prefix may only go on with the prefix's
// parameters).
//
// A GzipStream is not thread-safe: one stream serves one body at a time. gzipCompress is
// thread-safe (each call has its own stream). A GzipPrefix is immutable once made: any number of
// streams may continue from it at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace atera::metrics {

class GzipPrefix;

// The largest body compressed with the small body's parameters (see above).
inline constexpr size_t kGzipSmallBodyMaxBytes = size_t{16} * 1024;

// Compressors set up once and reused for every body, one per kind of body: zlib's stream (a
// few hundred KiB of window and hash tables) for a large body, libdeflate's compressor for a
// small one, each allocated by the first body of its kind and reused by the next ones, instead
// of being allocated, zeroed and handed back to the system on every scrape.
class GzipStream {
 public:
  GzipStream();
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // Appends `data` compressed as one gzip member (RFC 1952; the parameters of its kind of
  // body) to *out. Returns false with zlib's reason in *error when compression fails; *out may then
  // hold a partial member, and the stream is set up afresh by the next call.
  bool compress(std::string_view data, std::string* out, std::string* error);

  // Appends the gzip member of the body `prefix` then `rest` to *out: the prefix's compressed
  // bytes as they were made, then `rest` compressed from the prefix's state on, with the large
  // body's parameters. For a large body the bytes are those compress gives for the whole body
  // (zlib's output does not depend on how the input is handed to it). Fails like compress.
  bool compressAfter(const GzipPrefix& prefix, std::string_view rest, std::string* out,
                     std::string* error);

 private:
  struct State;
  // Compresses `data` into *out on the stream set up in `state`, to the member's end; drops
  // the stream when that fails.
  static bool finish(std::unique_ptr<State>& state, std::string_view data, std::string* out,
                     std::string* error);

  struct SmallState;
  // Compresses a small body in one call (see above).
  bool compressSmall(std::string_view data, std::string* out, std::string* error);

  std::unique_ptr<SmallState> small_;  // libdeflate's compressor for small bodies, once made
  std::unique_ptr<State> large_;       // for large bodies, or a copy of the last prefix continued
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
