// A minimal HTTP/1.x client over a plain socket for the front-end tests: it sends exactly the
// bytes it is given (malformed requests, pipelining, HTTP/1.0) and reads answers with a receive
// time-out, so that a server that never answers fails the test instead of hanging it. A
// connection belongs to one thread at a time; the free functions are thread-safe.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace atera::testing {

struct RawResponse {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header of that name (case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return v;
      }
    }
    return std::nullopt;
  }
};

// Reads one answer from `buffer`, calling `fill` (which appends what arrives and returns false
// at the end of the connection or on time-out) whenever more bytes are needed. `noBody` for
// answers to HEAD (and 1xx). Without Content-Length the body runs to the end of the connection.
template <class Fill>
std::optional<RawResponse> readResponse(std::string& buffer, Fill fill, bool noBody) {
  std::size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  RawResponse r;
  std::string head = buffer.substr(0, end);
  buffer.erase(0, end + 4);
  std::size_t lineEnd = head.find("\r\n");
  r.statusLine = head.substr(0, lineEnd);
  if (r.statusLine.size() < 12) return std::nullopt;
  r.status = std::stoi(r.statusLine.substr(9, 3));
  std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    std::size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::size_t v = line.find_first_not_of(' ', colon + 1);
      r.headers.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
    }
    pos = next + 2;
  }
  if (noBody || r.status / 100 == 1 || r.status == 204 || r.status == 304) return r;
  if (auto length = r.header("Content-Length")) {
    std::size_t n = std::stoul(*length);
    while (buffer.size() < n) {
      if (!fill()) return std::nullopt;
    }
    r.body = buffer.substr(0, n);
    buffer.erase(0, n);
  } else {
    while (fill()) {
    }
    r.body = std::move(buffer);
    buffer.clear();
  }
  return r;
}

class RawConnection {
 public:
  // Connects to 127.0.0.1:`port`; reads give up after `timeoutSeconds` without data.
  explicit RawConnection(int port, int timeoutSeconds = 20) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{timeoutSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one answer. `noBody` for answers to HEAD (and 1xx). Without Content-Length the body
  // runs to the end of the connection. nullopt on time-out or when the connection ends early.
  std::optional<RawResponse> read(bool noBody = false);

  // Tells the peer that nothing more will be sent (half-close).
  void finishSending() { ::shutdown(fd_, SHUT_WR); }

  // True when the peer has closed the connection (and sent nothing more) within the time-out.
  bool closedByPeer() {
    if (!buffer_.empty()) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n > 0) buffer_.push_back(c);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  bool fill() {
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

inline std::optional<RawResponse> RawConnection::read(bool noBody) {
  return readResponse(
      buffer_, [this] { return fill(); }, noBody);
}

// Sends one request on a fresh connection and reads its answer.
inline std::optional<RawResponse> rawRequest(int port, std::string_view method,
                                             std::string_view target) {
  RawConnection c(port);
  if (!c.connected()) return std::nullopt;
  std::string req = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (!c.send(req)) return std::nullopt;
  return c.read(method == "HEAD");
}

}  // namespace atera::testing
