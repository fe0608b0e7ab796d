// Gzip compression of a whole exposition body with zlib at its default level.
//
// Thread-safe: each call has its own zlib stream.
#pragma once

#include <string>
#include <string_view>

namespace atera::metrics {

// Appends `data` compressed as one gzip member (RFC 1952, default compression level) to *out.
// Returns false with zlib's reason in *error when compression fails; *out may then hold a
// partial member.
bool gzipCompress(std::string_view data, std::string* out, std::string* error);

}  // namespace atera::metrics
