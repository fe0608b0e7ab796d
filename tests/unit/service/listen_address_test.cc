/*
 * Checks how the two listen settings become a host, a port and the address text, and how port text
 * becomes a number. Both tests walk a table with non-fatal checks under a trace, so a failure
 * names its row and the later rows still run.
 */
#include "service/listen_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace atera {
namespace {

TEST(ListenAddressTest, FromTheSettingsToHostAndPort) {
  struct Case {
    std::string listen_address;  // LISTEN_ADDRESS
    std::string port;            // PORT
    std::string host;
    std::string want_port;
    std::string text;  // how listening errors name the address
  };
  const std::vector<Case> cases = {
      {"", "3000", "", "3000", ":3000"},
      {"127.0.0.1", "3000", "127.0.0.1", "3000", "127.0.0.1:3000"},
      {"[127.0.0.1]", "3000", "127.0.0.1", "3000", "127.0.0.1:3000"},
      {"::1", "9100", "::1", "9100", "[::1]:9100"},
      {"[::1]", "9100", "::1", "9100", "[::1]:9100"},
      {"[fe80::1%eth0]", "80", "fe80::1%eth0", "80", "[fe80::1%eth0]:80"},
      {"[]", "80", "", "80", ":80"},
      {"localhost", "http-alt", "localhost", "http-alt", "localhost:http-alt"},
      {"10.9.9.9", "", "10.9.9.9", "", "10.9.9.9:"},
      // Malformed hosts pass unchanged, for the server to refuse.
      {"[::1", "80", "[::1", "80", "[[::1]:80"},
      {"300.1.2.3", "80", "300.1.2.3", "80", "300.1.2.3:80"},
      // A colon in PORT: its last part is the port, the rest goes to the host.
      {"", ":1:8080", "::1", "8080", "[::1]:8080"},
      {"127.0.0.1", "80:90", "127.0.0.1:80", "90", "[127.0.0.1:80]:90"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("LISTEN_ADDRESS=" + c.listen_address + " PORT=" + c.port);
    // The split acts as if both settings were joined by a colon and cut at the last one: "" and
    // ":1:8080" make "::1:8080", so host "::1", port "8080".
    const ListenAddress got = listenAddressOf(c.listen_address, c.port);
    EXPECT_EQ(got.host, c.host);
    EXPECT_EQ(got.port, c.want_port);
    EXPECT_EQ(hostPortText(got.host, got.port), c.text);
  }
}

TEST(ListenAddressTest, PortNumbersAndServiceNames) {
  struct Case {
    std::string text;
    int port;           // -1: refused
    std::string error;  // when refused
  };
  // Leading zeros stay decimal, and 65536 or a twenty-digit number is refused rather than wrapped.
  const std::vector<Case> cases = {
      {"0", 0, ""},
      {"3000", 3000, ""},
      {"00080", 80, ""},
      {"65535", 65535, ""},
      {"65536", -1, "invalid port"},
      {"99999999999999999999", -1, "invalid port"},
      {"", -1, "lookup tcp/: unknown port"},
      {"no-such-service-name", -1, "lookup tcp/no-such-service-name: unknown port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // No accepted row expects 1, so a success that leaves the port unwritten fails, even for "0".
    unsigned short port = 1;
    std::string error;
    const bool ok = resolvePort(c.text, &port, &error);
    EXPECT_EQ(ok, c.port >= 0);
    if (ok) {
      EXPECT_EQ(port, c.port);
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

}  // namespace
}  // namespace atera
