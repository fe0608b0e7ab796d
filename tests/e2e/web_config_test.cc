// The real executable behind a web configuration file: TLS, client certificates, basic
// authentication and extra headers as clients see them, start-up refusals of broken files, and
// changes to the file picked up while serving.
#include <crypt.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base64.h"
#include "exporter_fixture.h"
#include "test_server.h"
#include "tls_http.h"

namespace atera::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testserver::TestCa;

// A bcrypt hash of `password` at the lowest cost, so the tests stay quick.
std::string bcrypt(const std::string& password) {
  // crypt_r needs a zeroed crypt_data before its first use, and the string it returns points into
  // that struct. That is why the hash is copied into a std::string before this function returns.
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  crypt_data data{};
  // With a null byte source and count 0, the library draws the salt itself, so two calls with the
  // same password give different hashes. Cost 4 means 2^4 = 16 rounds. Failure gives an empty
  // string, which callers have to check for.
  if (crypt_gensalt_rn("$2y$", 4, nullptr, 0, salt, sizeof salt) == nullptr) return {};
  const char* hash = crypt_r(password.c_str(), salt, &data);
  return hash == nullptr ? std::string() : std::string(hash);
}

// Returns a whole header line with its CRLF, so it can be put straight into a request's header
// block or joined to other header lines.
std::string basic(const std::string& user, const std::string& password) {
  return "Authorization: Basic " + base64(user + ":" + password) + "\r\n";
}

// The certificates every test here uses: the server's from one CA, client certificates from
// that CA and from another one.
struct Pki {
  // Members are initialised in declaration order, so both CAs have to stay above the certificates
  // they issue.
  TestCa serverCa{"web test CA"};
  TestCa otherCa{"some other CA"};
  TestCa::Issued server = serverCa.issue("localhost", "DNS:localhost,IP:127.0.0.1", false);
  // The SAN is what the client_allowed_sans cases compare with: prometheus.example is let in, a
  // list holding only other.example is not.
  TestCa::Issued client = serverCa.issue("prometheus", "DNS:prometheus.example", true);
  // Same subject and SAN as `client`, so the issuing CA is the difference that counts when the
  // server refuses one and accepts the other.
  TestCa::Issued stranger = otherCa.issue("prometheus", "DNS:prometheus.example", true);
};

// Built on first use and shared by the tests of this process, so keys are generated once. The
// object is deliberately not deleted, which avoids any question of destruction order at exit.
const Pki& pki() {
  static const Pki* p = new Pki();
  return *p;
}

class WebConfigTest : public ExporterTest {
 protected:
  // googletest makes a new fixture object for each test, so these files are written again each
  // time, and a test that overwrites server.crt or server.key doesn't disturb the next one.
  WebConfigTest() {
    dir_.write("server.crt", pki().server.cert_pem);
    dir_.write("server.key", pki().server.key_pem);
    // The CA for client certificates is the one that issued the server's, so `client` verifies
    // against it and `stranger` doesn't.
    dir_.write("clients-ca.crt", pki().serverCa.certPem());
  }

  // Starts the exporter with `yaml` as its web configuration file (none when nullopt).
  void startWith(const std::optional<std::string>& yaml) {
    if (yaml) {
      // web.yml goes into the same directory as the certificates, which lets the YAML name them
      // without a path.
      start({{"WEB_CONFIG_FILE", dir_.write("web.yml", *yaml).string()},
             {"LISTEN_ADDRESS", "127.0.0.1"}});
    } else {
      start({{"WEB_CONFIG_FILE", std::nullopt}, {"LISTEN_ADDRESS", "127.0.0.1"}});
    }
  }

  // A client that accepts the server's original certificate and offers none of its own. Tests copy
  // it and add a client certificate or version limits.
  static TlsClientOptions trusting() {
    TlsClientOptions o;
    o.ca_pem = pki().serverCa.certPem();
    return o;
  }
};

const char* kTls =
    "tls_server_config:\n"
    "  cert_file: server.crt\n"
    "  key_file: server.key\n";

// Starts one exporter per configuration, sends it all the probes of that configuration in order,
// then checks its log and stops it. The order of probes matters where one builds on an earlier
// one, as with the repeated right credentials.
TEST_F(WebConfigTest, ConfigurationsAgainstRequests) {
  const std::string hash = bcrypt("right-pw");
  ASSERT_FALSE(hash.empty());
  const std::string withAuth = std::string(kTls) +
                               "basic_auth_users:\n"
                               "  alice: " +
                               hash +
                               "\n"
                               "http_server_config:\n"
                               "  headers:\n"
                               "    Strict-Transport-Security: max-age=31536000\n"
                               "    X-Frame-Options: deny\n";
  const std::string clientCerts = std::string(kTls) +
                                  "  client_auth_type: RequireAndVerifyClientCert\n"
                                  "  client_ca_file: clients-ca.crt\n";
  // The certificate offered in this case comes from the right CA, so a refusal can only be due to
  // its name.
  const std::string allowedSans = clientCerts + "  client_allowed_sans: [other.example]\n";
  const std::string oldTls = std::string(kTls) + "  min_version: TLS11\n";

  enum class Via { kPlain, kTls };
  struct Probe {
    std::string name;
    Via via;
    TlsClientOptions client;
    std::string target;
    std::string headers;
    // For a plain request to a TLS port, 0 also covers bytes that come back but aren't an HTTP
    // answer.
    int status;  // 0: no answer (connection refused at the TLS level)
  };
  TlsClientOptions withClientCert = trusting();
  withClientCert.cert_pem = pki().client.cert_pem;
  withClientCert.key_pem = pki().client.key_pem;
  TlsClientOptions withStranger = trusting();
  withStranger.cert_pem = pki().stranger.cert_pem;
  withStranger.key_pem = pki().stranger.key_pem;
  // Setting both limits to TLS 1.1 keeps the handshake from settling on a newer version, which
  // would hide whether the server accepts 1.1.
  TlsClientOptions tls11 = trusting();
  tls11.min_version = TLS1_1_VERSION;
  tls11.max_version = TLS1_1_VERSION;

  struct Config {
    std::string name;
    std::optional<std::string> yaml;
    std::vector<Probe> probes;
    std::vector<std::pair<std::string, std::string>> headers;  // on every answer
  };
  // On "/" the normal answer is a redirect, so 308 there means the request got through. With
  // authentication on, even an unknown path must give 401, not 404, so outsiders can't learn which
  // paths exist. RequireAnyClientCert and VerifyClientCertIfGiven are opposites: the first refuses
  // a missing certificate and takes one from another CA, the second does the reverse.
  const std::vector<Config> configs = {
      {"no file: plain HTTP as before",
       std::nullopt,
       {{"plain /", Via::kPlain, {}, "/", "", 308},
        {"plain /metrics", Via::kPlain, {}, "/metrics", "", 200},
        {"TLS", Via::kTls, trusting(), "/", "", 0}},
       {}},
      {"TLS only",
       kTls,
       {{"plain request", Via::kPlain, {}, "/", "", 0},
        {"TLS /", Via::kTls, trusting(), "/", "", 308},
        {"TLS /metrics", Via::kTls, trusting(), "/metrics", "", 200},
        {"TLS 404", Via::kTls, trusting(), "/nothing", "", 404},
        {"TLS 1.1 refused by default", Via::kTls, tls11, "/", "", 0},
        // The request limits hold over TLS as in clear text.
        {"header too large", Via::kTls, trusting(), "/", "X: " + std::string(20000, 'a') + "\r\n",
         431}},
       {}},
      {"TLS 1.1 allowed when asked", oldTls, {{"TLS 1.1", Via::kTls, tls11, "/", "", 308}}, {}},
      {"TLS and basic auth",
       withAuth,
       {{"no credentials", Via::kTls, trusting(), "/metrics", "", 401},
        {"no credentials on /", Via::kTls, trusting(), "/", "", 401},
        {"no credentials on a 404", Via::kTls, trusting(), "/nothing", "", 401},
        {"wrong user", Via::kTls, trusting(), "/metrics", basic("bob", "right-pw"), 401},
        {"wrong password", Via::kTls, trusting(), "/metrics", basic("alice", "wrong-pw"), 401},
        {"other scheme", Via::kTls, trusting(), "/metrics", "Authorization: Bearer x\r\n", 401},
        {"right credentials", Via::kTls, trusting(), "/metrics", basic("alice", "right-pw"), 200},
        {"right credentials on /", Via::kTls, trusting(), "/", basic("alice", "right-pw"), 308},
        {"right credentials again (cached)", Via::kTls, trusting(), "/metrics",
         basic("alice", "right-pw"), 200}},
       {{"Strict-Transport-Security", "max-age=31536000"}, {"X-Frame-Options", "deny"}}},
      {"client certificate required",
       clientCerts,
       {{"no certificate", Via::kTls, trusting(), "/metrics", "", 0},
        {"certificate of another CA", Via::kTls, withStranger, "/metrics", "", 0},
        {"good certificate", Via::kTls, withClientCert, "/metrics", "", 200}},
       {}},
      {"client certificate with allowed SANs",
       allowedSans,
       {{"good certificate, SAN not allowed", Via::kTls, withClientCert, "/metrics", "", 0}},
       {}},
      {"client certificate with a matching SAN",
       clientCerts + "  client_allowed_sans: [other.example, prometheus.example]\n",
       {{"good certificate, SAN allowed", Via::kTls, withClientCert, "/metrics", "", 200}},
       {}},
      {"any client certificate",
       std::string(kTls) + "  client_auth_type: RequireAnyClientCert\n",
       {{"no certificate", Via::kTls, trusting(), "/", "", 0},
        {"certificate of another CA", Via::kTls, withStranger, "/", "", 308}},
       {}},
      {"client certificate verified if given",
       std::string(kTls) + "  client_auth_type: VerifyClientCertIfGiven\n"
                           "  client_ca_file: clients-ca.crt\n",
       {{"no certificate", Via::kTls, trusting(), "/", "", 308},
        {"certificate of another CA", Via::kTls, withStranger, "/", "", 0},
        {"good certificate", Via::kTls, withClientCert, "/", "", 308}},
       {}},
  };

  for (const Config& config : configs) {
    SCOPED_TRACE(config.name);
    startWith(config.yaml);
    for (const Probe& p : config.probes) {
      SCOPED_TRACE(p.name);
      std::optional<RawResponse> r;
      if (p.via == Via::kPlain) {
        RawConnection c(port_, 10);
        // "Connection: close" makes the server end the connection after its answer. p.headers must
        // be empty or end in CRLF, or it would run into this line.
        c.send("GET " + p.target + " HTTP/1.1\r\nHost: x\r\n" + p.headers +
               "Connection: close\r\n\r\n");
        r = c.read();
        // A TLS server reads a plain request as a broken handshake: no HTTP answer.
        if (r && r->statusLine.rfind("HTTP/1.", 0) != 0) r.reset();
      } else {
        r = tlsRequest(port_, p.client, p.target, p.headers);
      }
      if (p.status == 0) {
        // The streamed text is evaluated only when the expectation fails, which is when r holds a
        // value, so the dereference is sound.
        EXPECT_FALSE(r.has_value()) << r->statusLine;
        continue;
      }
      // Stops the whole test, remaining configurations included, because the checks below read
      // through r.
      ASSERT_TRUE(r.has_value()) << exporter_->stderrText();
      EXPECT_EQ(r->status, p.status);
      // The challenge must be there on a 401 and absent on any other status; comparing optionals
      // checks both at once.
      EXPECT_EQ(r->header("WWW-Authenticate"),
                p.status == 401 ? std::optional<std::string>("Basic") : std::nullopt);
      // Runs for refused requests too, so the configured headers have to appear on a 401 as well
      // as on a 200 or 308.
      for (const auto& [name, value] : config.headers) EXPECT_EQ(r->header(name), value) << name;
    }
    // Read after the last probe and before the exporter is destroyed, so it covers the right and
    // the wrong credentials sent above.
    std::string log = exporter_->stderrText();
    EXPECT_EQ(log.find("right-pw"), std::string::npos) << log;
    EXPECT_EQ(log.find("wrong-pw"), std::string::npos) << log;
    // Ends this exporter before the next round starts another with a different web.yml.
    exporter_.reset();
  }
}

// Runs the executable directly instead of through startWith, since here the process is expected to
// exit rather than serve.
TEST_F(WebConfigTest, BrokenFilesStopTheStartWithOneLine) {
  const std::string hash = bcrypt("pw");
  dir_.write("garbage.crt", "not a certificate\n");
  // A well-formed key that belongs to another certificate, so the case reaches the check that key
  // and certificate match instead of failing to parse.
  dir_.write("other.key", pki().client.key_pem);
  struct Case {
    std::string name;
    std::optional<std::string> yaml;  // nullopt: the file doesn't exist
    std::string want;                 // the message after "web config file <path>: "
  };
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, "no such file"},
      {"unknown top-level key", "tls_config:\n  cert_file: x\n",
       "line 1: unknown key \"tls_config\" in the file"},
      {"unknown TLS key", std::string(kTls) + "  certfile: x\n",
       "line 4: unknown key \"certfile\" in tls_server_config"},
      {"unreadable certificate",
       "tls_server_config:\n  cert_file: nope.crt\n  key_file: server.key\n",
       "line 2: can't read cert_file " + (dir_.path() / "nope.crt").string()},
      {"certificate that isn't one",
       "tls_server_config:\n  cert_file: garbage.crt\n  key_file: server.key\n",
       "line 2: cert_file " + (dir_.path() / "garbage.crt").string() + ": no usable certificate"},
      {"key of another certificate",
       "tls_server_config:\n  cert_file: server.crt\n  key_file: other.key\n",
       "line 3: key_file " + (dir_.path() / "other.key").string() + " doesn't match"},
      {"key missing", "tls_server_config:\n  cert_file: server.crt\n",
       "line 2: tls_server_config needs key_file (or key)"},
      {"hash that isn't bcrypt", "basic_auth_users:\n  alice: plaintext-secret\n",
       "line 2: the hash of user \"alice\" is not a bcrypt hash"},
      {"unknown TLS version", std::string(kTls) + "  min_version: TLS14\n",
       "line 4: unknown TLS version \"TLS14\" for min_version"},
      {"unknown cipher suite", std::string(kTls) + "  cipher_suites:\n    - TLS_MADE_UP\n",
       "line 5: unknown cipher suite \"TLS_MADE_UP\""},
      {"unknown client auth type", std::string(kTls) + "  client_auth_type: Sometimes\n",
       "line 4: unknown client_auth_type \"Sometimes\""},
      {"verifying without a CA",
       std::string(kTls) + "  client_auth_type: RequireAndVerifyClientCert\n",
       "line 4: this client_auth_type needs client_ca_file"},
      {"unknown curve", std::string(kTls) + "  curve_preferences: [CurveP999]\n",
       "line 4: unknown curve \"CurveP999\""},
      {"header not allowed", "http_server_config:\n  headers:\n    Server: mine\n",
       "line 3: header \"Server\" is not allowed"},
      {"YAML syntax", "basic_auth_users:\n  alice: [\n", "line 3: "},
      {"repeated key", "basic_auth_users:\n  alice: " + hash + "\n  alice: " + hash + "\n",
       "line 3: key \"alice\" repeated in basic_auth_users"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = dir_.path() / "web.yml";
    // Clears what an earlier case left, so a nullopt case finds no file wherever it stands in the
    // table. Removing a file that doesn't exist is not an error.
    fs::remove(file);
    if (c.yaml) dir_.write("web.yml", *c.yaml);
    ChildProcess exporter({(binaryDir() / "atera-alerts-exporter").string()}, dir_.path(),
                          {{"ATERA_KEY", kApiKey},
                           {"ELASTICSEARCH_USER", kEsUser},
                           {"ELASTICSEARCH_PASSWORD", kEsPassword},
                           {"PORT", std::to_string(freeLoopbackPort())},
                           {"WEB_CONFIG_FILE", file.string()}});
    // An exporter still running after 10 s gives no exit code and fails here too, so a broken file
    // that is wrongly accepted doesn't go unnoticed.
    EXPECT_EQ(exporter.wait(10s), 1);
    std::string log = exporter.stderrText();
    std::string want = "web config file " + file.string() + ": " + c.want;
    EXPECT_NE(log.find(want), std::string::npos) << "want: " << want << "\nlog: " << log;
    // The configuration has to be refused before the server announces itself.
    EXPECT_EQ(log.find("Server start"), std::string::npos) << log;
    // Matters for the case with a plain password in place of a hash: the message names the user
    // but must not repeat the value.
    EXPECT_EQ(log.find("plaintext-secret"), std::string::npos) << log;
    // One line after the one about .env.
    EXPECT_EQ(count(log, "\n"), 2u) << log;
  }
}

// The environment names a valid file and the flag a missing one. Exiting with the flag's path in
// the message shows which was used; had the setting won, the exporter would have had a good
// configuration.
TEST_F(WebConfigTest, FlagWinsOverTheSetting) {
  fs::path good = dir_.write("good.yml", kTls);
  fs::path missing = dir_.path() / "missing.yml";
  ChildProcess exporter(
      {(binaryDir() / "atera-alerts-exporter").string(), "--web.config.file=" + missing.string()},
      dir_.path(),
      {{"ATERA_KEY", kApiKey},
       {"ELASTICSEARCH_USER", kEsUser},
       {"ELASTICSEARCH_PASSWORD", kEsPassword},
       {"WEB_CONFIG_FILE", good.string()}});
  EXPECT_EQ(exporter.wait(10s), 1);
  EXPECT_NE(exporter.stderrText().find("web config file " + missing.string() + ": no such file"),
            std::string::npos)
      << exporter.stderrText();
}

// Polls `check` for up to 15 s.
bool eventually(const std::function<bool()>& check) {
  // The sleep is the loop's step, so the first check runs at once and later ones 200 ms apart. The
  // deadline is tested only between checks, so a slow check can run past it.
  for (auto end = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(200ms)) {
    if (check()) return true;
  }
  return false;
}

// One exporter serves throughout, and each stage builds on the one before: bob's list, once
// applied, is the last good configuration that the broken change must leave in force.
TEST_F(WebConfigTest, ChangesApplyWithoutRestartAndBrokenOnesKeepTheLastGood) {
  const std::string aliceHash = bcrypt("alice-pw");
  const std::string bobHash = bcrypt("bob-pw");
  startWith(std::string(kTls) + "basic_auth_users:\n  alice: " + aliceHash + "\n");
  // Gives 308 when the credentials are accepted, 401 when they aren't, and 0 when no answer came,
  // for instance because the client didn't trust the certificate.
  auto status = [&](const TlsClientOptions& client, const std::string& auth) {
    auto r = tlsRequest(port_, client, "/", auth);
    return r ? r->status : 0;
  };
  // A starting point: without it, alice's later 401 could just mean she had never been accepted.
  ASSERT_EQ(status(trusting(), basic("alice", "alice-pw")), 308);

  // A new user list.
  dir_.write("web.yml", std::string(kTls) + "basic_auth_users:\n  bob: " + bobHash + "\n");
  EXPECT_TRUE(eventually([&] { return status(trusting(), basic("bob", "bob-pw")) == 308; }));
  // Needs no polling, as bob's success shows the new list is in force. Alice was accepted earlier,
  // so this also shows that a remembered login doesn't outlive her removal.
  EXPECT_EQ(status(trusting(), basic("alice", "alice-pw")), 401);

  // A broken change: one line, and bob still gets in.
  dir_.write("web.yml", std::string(kTls) + "basic_auth_users:\n  bob: not-a-hash\n");
  // The files are looked at when connections arrive.
  EXPECT_TRUE(eventually([&] {
    // The answer is ignored; the request is made only to bring a connection in.
    status(trusting(), "");
    return exporter_->stderrText().find("keeping the previous configuration") != std::string::npos;
  })) << exporter_->stderrText();
  // Ten rounds with a 250 ms pause keep connections coming for at least 2.5 s while the broken
  // file stays in place.
  for (int i = 0; i < 10; ++i) {  // more checks pass; the line is not repeated
    status(trusting(), "");
    std::this_thread::sleep_for(250ms);
  }
  // The hash of the last good file still applies, although web.yml now holds an unusable one for
  // the same user.
  EXPECT_EQ(status(trusting(), basic("bob", "bob-pw")), 308);
  EXPECT_EQ(count(exporter_->stderrText(), "keeping the previous configuration"), 1u);
  EXPECT_EQ(exporter_->stderrText().find("not-a-hash"), std::string::npos);

  // Certificate rotation: the same file names, a certificate from a new CA.
  dir_.write("web.yml", std::string(kTls) + "basic_auth_users:\n  bob: " + bobHash + "\n");
  TestCa newCa("rotated CA");
  TestCa::Issued renewed = newCa.issue("localhost", "DNS:localhost,IP:127.0.0.1", false);
  // Between these two writes the key and certificate on disk don't match. The test sends no
  // request until both are in place, so its own connections don't prompt a look at the
  // half-changed pair.
  dir_.write("server.key", renewed.key_pem);
  dir_.write("server.crt", renewed.cert_pem);
  // Trusts the new CA alone, so a 308 proves that the renewed certificate is being served, and
  // that bob's restored entry works with it.
  TlsClientOptions trustsNew;
  trustsNew.ca_pem = newCa.certPem();
  EXPECT_TRUE(eventually([&] { return status(trustsNew, basic("bob", "bob-pw")) == 308; }))
      << exporter_->stderrText();
  // The reverse check: a client that knows only the old CA must now fail the handshake.
  EXPECT_EQ(status(trusting(), basic("bob", "bob-pw")), 0);
  // An empty result from a zero wait means the process hasn't exited, so all the changes above
  // were taken up by the one started at the top.
  EXPECT_FALSE(exporter_->wait(0ms).has_value()) << "still serving";
}

}  // namespace
}  // namespace atera::testing
