#include "metrics/gzip.h"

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

}  // namespace

struct GzipStream::State {
  z_stream stream{};
  bool ready = false;  // deflateInit2 succeeded, so deflateEnd is owed
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (ready) deflateEnd(&stream);
  }
};

GzipStream::GzipStream() = default;
GzipStream::~GzipStream() = default;

bool GzipStream::compress(std::string_view data, std::string* out, std::string* error) {
  if (state_ == nullptr) {
    auto state = std::make_unique<State>();
    // Window bits 15 + 16: a gzip header and trailer instead of zlib's.
    const int rc = deflateInit2(&state->stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                                Z_DEFAULT_STRATEGY);
    if (!checkZlib(rc, state->stream, "deflateInit2", error)) return false;
    state->ready = true;
    state_ = std::move(state);
  } else if (!checkZlib(deflateReset(&state_->stream), state_->stream, "deflateReset", error)) {
    return false;
  }
  z_stream& stream = state_->stream;
  bool ok = true;
  size_t consumed = 0;
  const size_t start = out->size();
  size_t produced = 0;
  // Room for the whole output up front in the usual case; grown when a body compresses badly.
  out->resize(start + std::max<size_t>(deflateBound(&stream, data.size()), 64));
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // zlib counts in 32-bit lengths: feed and drain at most UINT_MAX bytes per call.
    const size_t inChunk = std::min<size_t>(data.size() - consumed, UINT_MAX);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + consumed));
    stream.avail_in = static_cast<uInt>(inChunk);
    if (out->size() - start - produced == 0) out->resize(out->size() + out->size() / 2 + 64);
    const size_t room = std::min<size_t>(out->size() - start - produced, UINT_MAX);
    stream.next_out = reinterpret_cast<Bytef*>(out->data() + start + produced);
    stream.avail_out = static_cast<uInt>(room);
    const bool last = consumed + inChunk == data.size();
    rc = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
    if (!checkZlib(rc, stream, "deflate", error)) {
      ok = false;
      break;
    }
    consumed += inChunk - stream.avail_in;
    produced += room - stream.avail_out;
  }
  out->resize(start + produced);
  if (!ok) {
    // A stream that failed midway is not trusted with the next body.
    state_.reset();
  }
  return ok;
}

bool gzipCompress(std::string_view data, std::string* out, std::string* error) {
  GzipStream stream;
  return stream.compress(data, out, error);
}

}  // namespace atera::metrics
