#include "service/listen_address.h"

namespace atera {
namespace {

// `text` without one pair of brackets around it, if it has them.
std::string_view unbracketed(std::string_view text) {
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

}  // namespace atera
