#include "metrics/gzip.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <climits>

namespace atera::metrics {
namespace {

// Every zlib return code goes through here: true for the codes that let the work go on, false
// with a description in *error for the others.
bool checkZlib(int rc, const z_stream& stream, const char* call, std::string* error) {
  if (rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR) return true;
  *error = std::string("zlib ") + call + " failed (" + std::to_string(rc) + ")";
  if (stream.msg != nullptr) *error += std::string(": ") + stream.msg;
  return false;
}

// The deflate parameters of one kind of body.
struct DeflateParameters {
  int level;
  int window_bits;
  int mem_level;
};

// Large bodies, and the kept prefixes of large bodies: level 1 (see gzip.h) with zlib's default
// window and memory.
constexpr DeflateParameters kLargeBody{1, 15, 8};
// Small bodies: level 1 of libdeflate (see gzip.h), which compresses a whole buffer in one call.
constexpr int kSmallBodyLevel = 1;

// Sets up a gzip member's stream with `parameters`.
bool initGzip(z_stream* stream, const DeflateParameters& parameters, std::string* error) {
  // Window bits + 16: a gzip header and trailer instead of zlib's.
  const int rc = deflateInit2(stream, parameters.level, Z_DEFLATED, parameters.window_bits + 16,
                              parameters.mem_level, Z_DEFAULT_STRATEGY);
  return checkZlib(rc, *stream, "deflateInit2", error);
}

// Feeds `data` to `stream` and appends what it writes to *out: to the member's end with
// `finish`, else until it has taken all of `data` and holds nothing more it could write.
bool runDeflate(z_stream& stream, std::string_view data, bool finish, std::string* out,
                std::string* error) {
  bool ok = true;
  size_t consumed = 0;
  const size_t start = out->size();
  size_t produced = 0;
  // Room for the whole output up front in the usual case; grown when a body compresses badly.
  out->resize(start + std::max<size_t>(deflateBound(&stream, data.size()), 64));
  for (;;) {
    // zlib counts in 32-bit lengths: feed and drain at most UINT_MAX bytes per call.
    const size_t inChunk = std::min<size_t>(data.size() - consumed, UINT_MAX);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + consumed));
    stream.avail_in = static_cast<uInt>(inChunk);
    if (out->size() - start - produced == 0) out->resize(out->size() + out->size() / 2 + 64);
    const size_t room = std::min<size_t>(out->size() - start - produced, UINT_MAX);
    stream.next_out = reinterpret_cast<Bytef*>(out->data() + start + produced);
    stream.avail_out = static_cast<uInt>(room);
    const bool last = consumed + inChunk == data.size();
    const int rc = deflate(&stream, last && finish ? Z_FINISH : Z_NO_FLUSH);
    if (!checkZlib(rc, stream, "deflate", error)) {
      ok = false;
      break;
    }
    consumed += inChunk - stream.avail_in;
    produced += room - stream.avail_out;
    if (finish ? rc == Z_STREAM_END : consumed == data.size() && stream.avail_out != 0) break;
  }
  out->resize(start + produced);
  return ok;
}

}  // namespace

struct GzipStream::State {
  z_stream stream{};
  bool ready = false;  // deflateInit2 or deflateCopy succeeded, so deflateEnd is owed
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (ready) deflateEnd(&stream);
  }
};

struct GzipPrefix::State {
  z_stream stream{};
  bool ready = false;  // deflateInit2 succeeded, so deflateEnd is owed
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (ready) deflateEnd(&stream);
  }
};

struct GzipStream::SmallState {
  libdeflate_compressor* compressor = nullptr;
  SmallState() = default;
  SmallState(const SmallState&) = delete;
  SmallState& operator=(const SmallState&) = delete;
  ~SmallState() { libdeflate_free_compressor(compressor); }
};

GzipStream::GzipStream() = default;
GzipStream::~GzipStream() = default;

bool GzipStream::compress(std::string_view data, std::string* out, std::string* error) {
  if (data.size() <= kGzipSmallBodyMaxBytes) return compressSmall(data, out, error);
  std::unique_ptr<State>& state = large_;
  if (state == nullptr) {
    auto made = std::make_unique<State>();
    if (!initGzip(&made->stream, kLargeBody, error)) return false;
    made->ready = true;
    state = std::move(made);
  } else if (!checkZlib(deflateReset(&state->stream), state->stream, "deflateReset", error)) {
    return false;
  }
  return finish(state, data, out, error);
}

bool GzipStream::compressSmall(std::string_view data, std::string* out, std::string* error) {
  if (small_ == nullptr) {
    auto made = std::make_unique<SmallState>();
    made->compressor = libdeflate_alloc_compressor(kSmallBodyLevel);
    if (made->compressor == nullptr) {
      *error = "libdeflate_alloc_compressor failed";
      return false;
    }
    small_ = std::move(made);
  }
  const size_t start = out->size();
  // The bound holds any body, so the call cannot run out of room.
  out->resize(start + libdeflate_gzip_compress_bound(small_->compressor, data.size()));
  const size_t written = libdeflate_gzip_compress(small_->compressor, data.data(), data.size(),
                                                  out->data() + start, out->size() - start);
  if (written == 0) {
    out->resize(start);
    *error = "libdeflate_gzip_compress failed";
    return false;
  }
  out->resize(start + written);
  return true;
}

bool GzipStream::compressAfter(const GzipPrefix& prefix, std::string_view rest, std::string* out,
                               std::string* error) {
  // The copy takes zlib's buffers anew, so whatever the large body's stream held goes first.
  // The prefix was made with the large body's parameters, which the copy carries on with.
  large_.reset();
  auto state = std::make_unique<State>();
  // deflateCopy only reads its source, so several streams may copy one prefix at once.
  const int rc = deflateCopy(&state->stream, &prefix.state_->stream);
  if (!checkZlib(rc, state->stream, "deflateCopy", error)) return false;
  state->ready = true;
  large_ = std::move(state);
  out->append(prefix.compressed());
  return finish(large_, rest, out, error);
}

bool GzipStream::finish(std::unique_ptr<State>& state, std::string_view data, std::string* out,
                        std::string* error) {
  const bool ok = runDeflate(state->stream, data, /*finish=*/true, out, error);
  // A stream that failed midway is not trusted with the next body.
  if (!ok) state.reset();
  return ok;
}

GzipPrefix::GzipPrefix() = default;
GzipPrefix::~GzipPrefix() = default;

std::shared_ptr<const GzipPrefix> GzipPrefix::make(std::string_view data, std::string* error) {
  std::shared_ptr<GzipPrefix> prefix(new GzipPrefix());
  prefix->state_ = std::make_unique<State>();
  z_stream& stream = prefix->state_->stream;
  if (!initGzip(&stream, kLargeBody, error)) return nullptr;
  prefix->state_->ready = true;
  if (!runDeflate(stream, data, /*finish=*/false, &prefix->compressed_, error)) return nullptr;
  prefix->compressed_.shrink_to_fit();
  return prefix;
}

bool gzipCompress(std::string_view data, std::string* out, std::string* error) {
  GzipStream stream;
  return stream.compress(data, out, error);
}

}  // namespace atera::metrics
