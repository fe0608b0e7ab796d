// Where the exporter listens, from its LISTEN_ADDRESS and PORT settings: the host and the port
// the HTTP server binds, the port's number, and the "host:port" text its listening errors name
// them by.
//
// Functions without state of their own (resolvePort reads the system's services database);
// thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace atera {

struct ListenAddress {
  std::string host;  // an IP address or a host name, without brackets; empty: every local address
  std::string port;  // a number or a service name, as the setting gives it; checked by the server
};

// The host and port of the settings LISTEN_ADDRESS (one pair of brackets around it optional, as
// around an IPv6 address) and PORT. Nothing is refused here: an address that can't be bound is
// the listening failure. A PORT holding a colon reads as the end of a "host:port" text: its part
// after the last colon is the port, and the host is LISTEN_ADDRESS, bracketed when it holds a
// colon, with ":" and the rest of PORT after it.
ListenAddress listenAddressOf(std::string_view listenAddress, std::string_view port);

// The "host:port" text of a listening address, an IPv6 host bracketed ("[::1]:3000"); an empty
// host gives ":3000".
std::string hostPortText(std::string_view host, std::string_view port);

// The number of a listening port given as a decimal number (at most 65535) or a service name of
// the system's services database ("http-alt"). False with "invalid port" or "lookup tcp/<text>:
// unknown port" in *error.
bool resolvePort(const std::string& text, unsigned short* port, std::string* error);

}  // namespace atera
