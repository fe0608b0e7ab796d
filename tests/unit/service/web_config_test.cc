/*
 * Checks how YAML text becomes a WebConfig, and how basic authentication uses the users such a
 * file can name. parseWebConfig fills the config on success or returns false with a message naming
 * the line. The later tests go down the path of a login: the form of the stored hash, the decoding
 * of the Authorization header, then BasicAuthChecker, which combines both and remembers successes.
 * Calls in that last test build on each other, because an earlier check can change what isQuick
 * says later.
 */
#include "service/web_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/basic_auth.h"
#include "support.h"

namespace atera {
namespace {

// The certificate files must exist before the parse, which reads them and stores their contents
// rather than their paths. cert_file and client_ca_file are relative and resolve against the
// directory passed in, while key_file is absolute. The contents are plain words, so parsing
// evidently doesn't verify that they are real certificates or keys.
TEST(WebConfigParseTest, FullFileGivesEverySetting) {
  testing::TempDir dir;
  dir.write("a.crt", "CERT");
  dir.write("a.key", "KEY");
  dir.write("ca.crt", "CA");
  // Seven characters of prefix and 53 more make the 60 of a bcrypt hash. Only the form matters
  // here, as no password is checked against it.
  const std::string hash = "$2y$10$" + std::string(53, 'a');
  const std::string yaml =
      "tls_server_config:\n"
      "  cert_file: a.crt\n"
      "  key_file: " +
      (dir.path() / "a.key").string() +
      "\n"
      "  client_auth_type: RequireAndVerifyClientCert\n"
      "  client_ca_file: ca.crt\n"
      "  client_allowed_sans: [prom.example, 10.0.0.1]\n"
      "  min_version: TLS13\n"
      "  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, TLS_AES_128_GCM_SHA256]\n"
      "  prefer_server_cipher_suites: false\n"
      "  curve_preferences: [X25519, CurveP384]\n"
      "http_server_config:\n"
      "  http2: false\n"
      "  headers:\n"
      "    x-frame-options: SameOrigin\n"
      "basic_auth_users:\n"
      "  alice: " +
      hash +
      "\n"
      "rate_limit:\n"
      "  interval: 1m30s\n"
      "  burst: 5\n";
  WebConfig config;
  std::string error;
  ASSERT_TRUE(parseWebConfig(yaml, dir.path(), &config, &error)) << error;
  ASSERT_TRUE(config.tls.has_value());
  const TlsServerConfig& tls = *config.tls;
  EXPECT_EQ(tls.cert, "CERT");
  EXPECT_EQ(tls.key, "KEY");
  EXPECT_EQ(tls.client_ca, "CA");
  // cert_file stands on the second line of the YAML above, counted from 1.
  EXPECT_EQ(tls.cert_line, 2);
  EXPECT_EQ(tls.client_auth, ClientAuth::kRequireAndVerifyClientCert);
  EXPECT_EQ(tls.client_allowed_sans, (std::vector<std::string>{"prom.example", "10.0.0.1"}));
  // 0x0304 is the protocol number of TLS 1.3. The YAML sets no max_version, yet the upper bound is
  // filled in with the same number.
  EXPECT_EQ(tls.min_version, 0x0304);
  EXPECT_EQ(tls.max_version, 0x0304);
  // IANA names become OpenSSL's; TLS 1.3 suites are not configurable and drop out.
  EXPECT_EQ(tls.cipher_suites, (std::vector<std::string>{"ECDHE-RSA-AES128-GCM-SHA256"}));
  EXPECT_FALSE(tls.prefer_server_cipher_suites);
  // Curve names are translated as well, CurveP384 to P-384, and keep the order of the file.
  EXPECT_EQ(tls.curve_preferences, (std::vector<std::string>{"X25519", "P-384"}));
  EXPECT_FALSE(config.http2);
  // The key was written in lower case and comes out in its canonical spelling.
  EXPECT_EQ(config.headers,
            (std::vector<std::pair<std::string, std::string>>{{"X-Frame-Options", "SameOrigin"}}));
  EXPECT_EQ(config.basic_auth_users,
            (std::vector<std::pair<std::string, std::string>>{{"alice", hash}}));
  // 1m30s is 60 + 30 = 90 seconds.
  EXPECT_EQ(config.rate_limit.interval, std::chrono::seconds(90));
  EXPECT_EQ(config.rate_limit.burst, 5);
}

TEST(WebConfigParseTest, EmptyFilesAndSectionsMeanPlainHttp) {
  // A key with nothing after it is a YAML null, not a map. It has to be accepted like "{}" and
  // must not switch TLS on.
  for (const char* yaml : {"", "# nothing\n", "tls_server_config:\n", "tls_server_config: {}\n",
                           "basic_auth_users: {}\nhttp_server_config:\n"}) {
    SCOPED_TRACE(yaml);
    WebConfig config;
    std::string error;
    ASSERT_TRUE(parseWebConfig(yaml, ".", &config, &error)) << error;
    EXPECT_FALSE(config.tls.has_value());
    EXPECT_TRUE(config.basic_auth_users.empty());
  }
}

TEST(WebConfigParseTest, RefusedValuesNameTheirLine) {
  struct Case {
    const char* yaml;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"- a\n- b\n", "line 1: the file must hold a map of settings"},
      {"tls_server_config:\n  cert: C\n  key: K\n  cert_file: x\n",
       "line 4: cert and cert_file are both given"},
      {"tls_server_config:\n  cert: C\n  key: K\n  min_version: TLS13\n  max_version: TLS12\n",
       "line 5: max_version is lower than min_version"},
      {"tls_server_config:\n  cert: C\n  key: K\n  client_ca: CA\n",
       "line 4: a client CA is given but client_auth_type doesn't ask for client certificates"},
      {"tls_server_config:\n  cert: C\n  key: K\n  client_allowed_sans: [x]\n",
       "line 4: client_allowed_sans needs client_auth_type RequireAnyClientCert or "
       "RequireAndVerifyClientCert"},
      {"tls_server_config:\n  cert: C\n  key: K\n  prefer_server_cipher_suites: maybe\n",
       "line 4: prefer_server_cipher_suites must be true or false"},
      {"tls_server_config:\n  cert: C\n  key: K\n  cipher_suites: TLS_AES_128_GCM_SHA256\n",
       "line 4: cipher_suites must be a list"},
      {"http_server_config:\n  headers:\n    X-Content-Type-Options: sniff\n",
       "line 3: value \"sniff\" is not allowed for X-Content-Type-Options"},
      {"http_server_config:\n  http3: true\n",
       "line 2: unknown key \"http3\" in http_server_config"},
      {"rate_limit:\n  interval: soon\n",
       "line 2: interval must be a duration such as 1s or 500ms"},
      {"rate_limit:\n  burst: -1\n", "line 2: burst must be a whole number"},
      {"basic_auth_users:\n  alice:\n", "line 2: the hash of user \"alice\" is not a bcrypt hash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    WebConfig config;
    std::string error;
    EXPECT_FALSE(parseWebConfig(c.yaml, ".", &config, &error));
    // The whole text is compared, so rewording a message in the parser means changing it here too.
    EXPECT_EQ(error, c.error);
  }
}

TEST(WebConfigParseTest, BcryptHashForm) {
  // 22 characters of salt and 31 of digest, all from bcrypt's own base64 alphabet.
  const std::string body(53, 'A');
  struct Case {
    std::string hash;
    bool ok;
  };
  // The cost has two digits from 04 to 31, so 03 and 32 fall just outside. In the case ending in
  // "!" one character is removed and one added, which keeps the length at 53 and leaves the
  // foreign character as the sole reason for refusal.
  const std::vector<Case> cases = {
      {"$2y$10$" + body, true},
      {"$2a$04$" + body, true},
      {"$2b$31$" + body, true},
      {"$2x$10$" + body, false},  // the broken-implementation variant
      {"$2y$03$" + body, false},
      {"$2y$32$" + body, false},
      {"$2y$10$" + body.substr(1), false},
      {"$2y$10$" + body.substr(1) + "!", false},
      {"$6$salt$" + body, false},
      {"secret", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hash);
    EXPECT_EQ(isBcryptHash(c.hash), c.ok);
  }
}

TEST(BasicAuthTest, AuthorizationHeaderForms) {
  struct Case {
    const char* header;
    bool ok;
    const char* user;
    const char* password;
  };
  // "YWxpY2U6cHc=" is base64 for "alice:pw". The scheme is matched in any case, and spaces or tabs
  // around the credentials are skipped, but a newline is refused. The split is at the first ":",
  // so "alice:a:b" gives the password "a:b", and an empty user name is allowed.
  const std::vector<Case> cases = {
      {"Basic YWxpY2U6cHc=", true, "alice", "pw"},
      {"basic YWxpY2U6cHc=", true, "alice", "pw"},
      {"BASIC \t YWxpY2U6cHc=  ", true, "alice", "pw"},
      {"Basic YWxpY2U6YTpi", true, "alice", "a:b"},  // a password may hold ":"
      {"Basic OnB3", true, "", "pw"},
      {"Basic YWxpY2U=", false, "", ""},      // no ":"
      {"Basic YWxpY2U6cHc", false, "", ""},   // padding missing
      {"Basic YWxp=2U6cHc=", false, "", ""},  // padding inside
      {"Basic YWxpY2U6cHc=\n", false, "", ""},
      {"Basic", false, "", ""},
      {"BasicYWxpY2U6cHc=", false, "", ""},
      {"Bearer YWxpY2U6cHc=", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    std::string user, password;
    EXPECT_EQ(parseBasicAuthorization(c.header, &user, &password), c.ok);
    // The outputs are compared only after success; what they hold after a refusal is not pinned
    // down.
    if (c.ok) {
      EXPECT_EQ(user, c.user);
      EXPECT_EQ(password, c.password);
    }
  }
}

TEST(BasicAuthTest, ChecksAgainstBcryptAndCachesSuccessesOnly) {
  // bcrypt of "pw" at cost 4.
  const std::string hash = "$2y$04$yRdy8QrAtqd1TqXyUyUHv.U4zS2WQYiTpMYWJIWqOF0Wd7nkdH3Nq";
  BasicAuthChecker checker({{"alice", hash}});
  ASSERT_TRUE(checker.enabled());
  const std::string right = "Basic YWxpY2U6dGVzdC1wYXNz";      // alice:test-pass
  const std::string wrong = "Basic YWxpY2U6dGVzdC1wYXNzMg==";  // alice:test-pass2
  const std::string stranger = "Basic Ym9iOnRlc3QtcGFzcw==";   // bob:test-pass
  // A null pointer stands for a request without the header. With users configured it is refused.
  EXPECT_FALSE(checker.check(nullptr));
  EXPECT_FALSE(checker.check(&wrong));
  // bob is not among the users, so there is no hash for him to match.
  EXPECT_FALSE(checker.check(&stranger));
  // isQuick tells whether check could answer without running bcrypt. The failed check of this same
  // header above must not have made it quick.
  EXPECT_FALSE(checker.isQuick(&wrong)) << "a failure is never cached";
  EXPECT_FALSE(checker.isQuick(&right));
  EXPECT_TRUE(checker.check(&right));
  EXPECT_TRUE(checker.isQuick(&right));
  EXPECT_TRUE(checker.check(&right));
  EXPECT_FALSE(checker.check(&wrong)) << "a cached success lets no other password in";
  // Nothing to compute for these.
  EXPECT_TRUE(checker.isQuick(nullptr));
  const std::string garbage = "Basic !!!!";
  // "!" is not a base64 character, so the header is refused while being decoded and no hash is
  // computed.
  EXPECT_TRUE(checker.isQuick(&garbage));

  // A checker of a changed file with another hash for the same user forgets the old success.
  BasicAuthChecker changed({{"alice", "$2y$04$" + std::string(53, 'a')}});
  EXPECT_FALSE(changed.check(&right));

  // With no users authentication is off, and even a request without the header passes, unlike with
  // the checker above.
  BasicAuthChecker none({});
  EXPECT_FALSE(none.enabled());
  EXPECT_TRUE(none.check(nullptr));
}

}  // namespace
}  // namespace atera
