// The faulty upstream and the scraping client that join_bench and scrape_bench's faults scenario
// share, so that both count scrapes against the same faults: the listing's first page answers
// 502 after 2 s one time in three and 503 at once one time in four; a lookup answers 502 after
// 2 s one time in 29 and 500 one time in seven. None of them is a transport failure (which would
// end the exporter), and every delay is far below the upstream time-out.
//
// Thread-safe: answer may run on the fake's threads at once; scrapeOnce keeps no state.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "test_server.h"

namespace atera::bench {

class UpstreamFaults {
 public:
  // The fault of request `r`, or nothing for the fake's own answer.
  std::optional<testserver::Response> answer(const testserver::RecordedRequest& r) {
    const bool firstPage = r.method == "GET" && r.target.starts_with("/api/v3/alerts?") &&
                           r.target.find("page=") == std::string::npos;
    if (firstPage) {
      ++passes_;
      const uint64_t n = listings_++;
      if (n % 3 == 1) return delayed();
      if (n % 4 == 2) return testserver::reply(503, "<html>Service Unavailable</html>");
      return std::nullopt;
    }
    if (r.target.starts_with("/atera-agents/_doc/")) {
      const uint64_t n = lookups_++;
      if (n % 29 == 3) return delayed();
      if (n % 7 == 5) return testserver::reply(500, "<html>Internal Server Error</html>");
    }
    return std::nullopt;
  }
  // Passes seen so far (first pages asked).
  uint64_t passes() const { return passes_.load(); }
  // Back to the start of the schedule, for the next run.
  void reset() {
    listings_ = 0;
    lookups_ = 0;
    passes_ = 0;
  }

 private:
  // The fake's own answer can't be delayed from here: a 2 s 502 stands for a slow, failing one.
  static testserver::Response delayed() {
    testserver::Response r = testserver::reply(502, "<html>Bad Gateway</html>");
    r.delay = std::chrono::seconds(2);
    return r;
  }
  std::atomic<uint64_t> listings_{0}, lookups_{0}, passes_{0};
};

// One scrape of /metrics on 127.0.0.1:`port` on a fresh connection, read to its end: the status,
// or 0 when no whole answer came within 60 s.
inline int scrapeOnce(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  const std::string request =
      "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\nConnection: "
      "close\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    std::string answer;
    char chunk[16384];
    ssize_t n;
    while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0)
      answer.append(chunk, static_cast<size_t>(n));
    // Read to the end (Connection: close), so the answer is whole.
    if (n == 0 && answer.starts_with("HTTP/1.1 ") && answer.size() > 12) {
      status = std::atoi(answer.c_str() + 9);
    }
  }
  ::close(fd);
  return status;
}

}  // namespace atera::bench
