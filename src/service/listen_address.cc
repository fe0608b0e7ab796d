/*
 * Turns the listening settings into a host, a port number and the text that names them.
 * listenAddressOf strips the host's optional brackets, joins host and port through hostPortText,
 * then splits the result again. resolvePort works separately on the port text, parsing digits
 * itself and leaving names to getaddrinfo.
 */
#include "service/listen_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>

namespace atera {
namespace {

// `text` without one pair of brackets around it, if it has them.
std::string_view unbracketed(std::string_view text) {
  // The size test comes first because front and back are undefined on an empty view; "[]" gives an
  // empty host.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

}  // namespace

ListenAddress listenAddressOf(std::string_view listenAddress, std::string_view port) {
  // The settings joined into one "host:port" text, then split again at its last colon: PORT
  // normally holds none, so this is LISTEN_ADDRESS and PORT as they are.
  const std::string joined = hostPortText(unbracketed(listenAddress), port);
  // Always found, since hostPortText puts a colon before the port. "::1" and "3000" give
  // "[::1]:3000", which splits into "[::1]" and "3000"; the brackets then come off again.
  const std::size_t colon = joined.rfind(':');
  const std::string_view text(joined);
  return ListenAddress{std::string(unbracketed(text.substr(0, colon))),
                       std::string(text.substr(colon + 1))};
}

std::string hostPortText(std::string_view host, std::string_view port) {
  std::string text;
  if (host.find(':') != std::string_view::npos) {
    text.append("[").append(host).append("]");
  } else {
    text.append(host);
  }
  return text.append(":").append(port);
}

bool resolvePort(const std::string& text, unsigned short* port, std::string* error) {
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // 70000 parses but exceeds the limit; a number too large for unsigned fails through ec.
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) {
      *error = "invalid port";
      return false;
    }
    *port = static_cast<unsigned short>(value);
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* result = nullptr;
  const int rc = text.empty() ? EAI_NONAME : ::getaddrinfo(nullptr, text.c_str(), &hints, &result);
  if (rc != 0 || result == nullptr) {
    *error = "lookup tcp/" + text + ": unknown port";
    return false;
  }
  // Points into the list, so the port is read before freeaddrinfo.
  const sockaddr* sa = result->ai_addr;
  *port = sa->sa_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port)
                                    : ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  ::freeaddrinfo(result);
  return true;
}

}  // namespace atera
