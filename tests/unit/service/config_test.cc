/*
 * Checks how the service's settings are built from environment variables and a .env file, and how
 * it stops on bad ones. The fixture puts each case into a fresh directory with a known
 * environment, then loadSettings() runs there and its fields or its exit are compared. The parse
 * functions for single settings are also tested directly, with tables of accepted and refused
 * texts. Cases that stop the process run as death tests, which match the exit code and the end of
 * the log. Working directory and environment are shared by the whole process, so the fixture
 * restores both.
 */
#include "service/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support.h"

namespace atera {
namespace {

// Compared byte for byte with the log, accents included, so a change of wording in the service has
// to be made here as well.
constexpr const char* kConfigMessage =
    "Les paramètres d'environnement ne sont pas définis. Vérifiez que votre fichier '.env' soit "
    "bien présent et correspond aux valeurs attendu du 'env.example'";

// enter() sets or unsets each name in this list. A setting left out of it would keep whatever
// value the shell running the tests has, and results would differ between machines.
const std::vector<std::string> kVariables = {"PORT",
                                             "METRICS_PATH",
                                             "ATERA_KEY",
                                             "ELASTICSEARCH_USER",
                                             "ELASTICSEARCH_PASSWORD",
                                             "ATERA_URL",
                                             "ELASTICSEARCH_URL",
                                             "TIME_ZONE",
                                             "PASS_CACHE_SECONDS",
                                             "UPSTREAM_TIMEOUT_SECONDS",
                                             "LISTING_CONCURRENCY",
                                             "ATERA_REQUESTS_PER_MINUTE",
                                             "DELETE_DUPLICATES",
                                             "UPSTREAM_FAILURE",
                                             "WORKER_THREADS"};

using Env = std::map<std::string, std::string>;

// The three values without which loadSettings() exits. Cases about other settings start from
// these, so that only the setting under test can make them fail.
const Env kCredentials = {
    {"ATERA_KEY", "key-1"}, {"ELASTICSEARCH_USER", "user-1"}, {"ELASTICSEARCH_PASSWORD", "pw-1"}};

// Works on a copy of base, in which entries of extra replace those of the same name. With
// {"ATERA_KEY", ""} as extra, the key becomes empty, which is not the same as unset, and the other
// two credentials remain.
Env with(Env base, const Env& extra) {
  for (const auto& [k, v] : extra) base[k] = v;
  return base;
}

// One log line holding the configuration message.
std::string logLinePattern() {
  // The stamp is already a pattern and is used as it is, while the message is escaped because it
  // holds dots that would otherwise match any character.
  return std::string(testing::kLogStampPattern) + testing::escapeRegex(kConfigMessage) + "\n";
}

// The configuration message as the last line (a line about the file may come before it).
std::string messageAtEnd() { return "(^|\n)" + logLinePattern() + "$"; }

// Runs each case in a fresh working directory, with the settings' variables set as the case
// says and every other one unset.
class ConfigTest : public ::testing::Test {
 protected:
  void enter(const Env& env, const std::optional<std::string>& dotenv) {
    // The guards of the previous case go before new ones are made, so that two guards for one
    // variable don't overlap when a test calls enter() several times.
    scopes_.clear();
    for (const auto& name : kVariables) {
      auto it = env.find(name);
      // nullopt unsets the variable, while a string, even an empty one, sets it. The cases rely on
      // that difference.
      scopes_.push_back(std::make_unique<testing::ScopedEnv>(
          name, it == env.end() ? std::nullopt : std::optional<std::string>(it->second)));
    }
    dir_ = std::make_unique<testing::TempDir>();
    // loadSettings() takes no path and finds .env through the working directory, so the file is
    // written into the directory that the next line enters.
    if (dotenv) dir_->write(".env", *dotenv);
    ASSERT_EQ(::chdir(dir_->path().c_str()), 0);
  }
  void SetUp() override { old_cwd_ = std::filesystem::current_path(); }
  // The process leaves the temporary directory here, before dir_ is destroyed with the fixture.
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    scopes_.clear();
  }

  std::filesystem::path old_cwd_;
  std::unique_ptr<testing::TempDir> dir_;
  // One guard for each name in kVariables, replaced as a set by each enter().
  std::vector<std::unique_ptr<testing::ScopedEnv>> scopes_;
};

TEST_F(ConfigTest, ReadsSettingsAndDefaults) {
  struct Case {
    const char* name;
    Env env;
    std::optional<std::string> dotenv;
    Settings want;
    // Whether the log should mention that there is no .env file; true in just the cases whose
    // dotenv is nullopt.
    bool noDotenvLine;
  };
  // Fields not set here keep the initial values of Settings, so the first case shows that loading
  // without optional variables changes none of the compared defaults.
  Settings base;
  base.AteraAPIKEY = "key-1";
  base.ElasticUser = "user-1";
  base.ElasticPassword = "pw-1";
  // Edits a copy of base, so each expectation names only the fields that differ from the defaults.
  auto changed = [&](auto edit) {
    Settings s = base;
    edit(s);
    return s;
  };
  // Some results are easy to mistake for errors. The metrics path gets a slash in front whatever
  // it holds, so "/x" becomes "//x". A tab before the separator belongs to the key, so "PORT\t" is
  // another variable and the port keeps its default. An empty PORT also gives the default.
  const std::vector<Case> cases = {
      {"no file, defaults", kCredentials, std::nullopt, base, true},
      {"credentials from the file",
       {},
       "ATERA_KEY=key-1\nELASTICSEARCH_USER=user-1\nELASTICSEARCH_PASSWORD=pw-1\n",
       base,
       false},
      {"environment wins over the file", with(kCredentials, {{"PORT", "4000"}}), "PORT=5000\n",
       changed([](Settings& s) { s.port = "4000"; }), false},
      {"empty port means default", with(kCredentials, {{"PORT", ""}}), std::nullopt, base, true},
      {"service name as port", with(kCredentials, {{"PORT", "http"}}), std::nullopt,
       changed([](Settings& s) { s.port = "http"; }), true},
      {"tab before separator names another key", kCredentials, "PORT\t=9999\n", base, false},
      {"metrics path without slash", with(kCredentials, {{"METRICS_PATH", "x/y"}}), std::nullopt,
       changed([](Settings& s) { s.metricsPath = "/x/y"; }), true},
      {"metrics path with slash doubles it", with(kCredentials, {{"METRICS_PATH", "/x"}}),
       std::nullopt, changed([](Settings& s) { s.metricsPath = "//x"; }), true},
      {"placeholders differ by case or blank",
       {{"ATERA_KEY", "ateraApiKey"},
        {"ELASTICSEARCH_USER", "Elastic-user"},
        {"ELASTICSEARCH_PASSWORD", "elastic-password "}},
       std::nullopt,
       changed([](Settings& s) {
         // Placeholders are refused only on an exact match. A different first letter or one
         // closing blank makes these ordinary credentials, and they arrive unchanged.
         s.AteraAPIKEY = "ateraApiKey";
         s.ElasticUser = "Elastic-user";
         s.ElasticPassword = "elastic-password ";
       }),
       true},
      {"upstream addresses lose closing slashes",
       with(kCredentials, {{"ATERA_URL", "http://127.0.0.1:8080//"},
                           {"ELASTICSEARCH_URL", "https://es.example:9200/"},
                           {"TIME_ZONE", "UTC"}}),
       std::nullopt, changed([](Settings& s) {
         // Both closing slashes of the input are dropped before "/api/v3/" is added, so the result
         // has no doubled slash in its path. The other address gets no suffix.
         s.AteraAPIURL = "http://127.0.0.1:8080/api/v3/";
         s.ElasticURL = "https://es.example:9200";
         s.TimeZone = "UTC";
       }),
       true},
      {"optional settings from the file", kCredentials,
       "ATERA_URL=https://a.example\nELASTICSEARCH_URL=https://e.example\nTIME_ZONE=UTC\n",
       changed([](Settings& s) {
         s.AteraAPIURL = "https://a.example/api/v3/";
         s.ElasticURL = "https://e.example";
         s.TimeZone = "UTC";
       }),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    enter(c.env, c.dotenv);
    ::testing::internal::CaptureStderr();
    // Standard error is captured around this call because the checks below also read the log.
    Settings got = loadSettings();
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got.port, c.want.port);
    EXPECT_EQ(got.metricsPath, c.want.metricsPath);
    EXPECT_EQ(got.AteraAPIKEY, c.want.AteraAPIKEY);
    EXPECT_EQ(got.AteraAPIURL, c.want.AteraAPIURL);
    EXPECT_EQ(got.ElasticURL, c.want.ElasticURL);
    EXPECT_EQ(got.ElasticUser, c.want.ElasticUser);
    EXPECT_EQ(got.ElasticPassword, c.want.ElasticPassword);
    EXPECT_EQ(got.TimeZone, c.want.TimeZone);
    // Comparing two booleans checks both directions: the line must be there without a file and
    // must be absent with one.
    EXPECT_EQ(log.find("No .env file to load") != std::string::npos, c.noDotenvLine) << log;
    // The settings themselves never reach the log.
    EXPECT_EQ(log.find(got.ElasticPassword), std::string::npos) << log;
  }
}

TEST_F(ConfigTest, MissingOrPlaceholderCredentialStops) {
  struct Case {
    const char* name;
    Env env;
    std::optional<std::string> dotenv;
  };
  // A set variable wins over the file even when it is empty, so "ATERA_KEY=real" in the file
  // doesn't help. One line without a separator, such as the closing "oops", refuses the whole
  // file, and the three good lines before it then count for nothing.
  const std::vector<Case> cases = {
      {"nothing set", {}, std::nullopt},
      {"placeholder key", with(kCredentials, {{"ATERA_KEY", "AteraApiKey"}}), std::nullopt},
      {"placeholder user", with(kCredentials, {{"ELASTICSEARCH_USER", "elastic-user"}}),
       std::nullopt},
      {"placeholder password", with(kCredentials, {{"ELASTICSEARCH_PASSWORD", "elastic-password"}}),
       std::nullopt},
      {"empty key in environment beats the file", with(kCredentials, {{"ATERA_KEY", ""}}),
       "ATERA_KEY=real\n"},
      {"file refused for a line without separator",
       {},
       "ATERA_KEY=key-1\nELASTICSEARCH_USER=user-1\nELASTICSEARCH_PASSWORD=pw-1\noops"},
      {"key and separator only",
       {},
       "ATERA_KEY=key-1\nELASTICSEARCH_USER=\nELASTICSEARCH_PASSWORD=pw-1\n"},
      {"placeholders of env.example",
       {},
       "ATERA_KEY=AteraApiKey\nELASTICSEARCH_USER=elastic-user\n"
       "ELASTICSEARCH_PASSWORD=elastic-password\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    enter(c.env, c.dotenv);
    // loadSettings() ends the process, so it runs in a child that starts with the directory and
    // variables enter() has set up. The pattern allows an earlier log line but nothing after the
    // message.
    EXPECT_EXIT(loadSettings(), ::testing::ExitedWithCode(1), messageAtEnd());
  }
}

TEST(ParsePassCacheSecondsTest, AcceptsOnlyPlainDecimalSecondsUpToTheBound) {
  struct Case {
    const char* text;
    bool ok;
    int64_t seconds;
  };
  // The bound is nine digits: 999999999 passes and 1000000000 is the first refused. The long row
  // of nines doesn't fit into int64_t, so it covers overflow as well. Leading zeros are allowed,
  // while signs, blanks, fractions, exponents and units are not.
  const std::vector<Case> cases = {
      {"", true, 0},
      {"0", true, 0},
      {"30", true, 30},
      {"007", true, 7},
      {"999999999", true, 999999999},
      {"1000000000", false, 0},
      {"99999999999999999999999", false, 0},
      {"-1", false, 0},
      {"+5", false, 0},
      {" 5", false, 0},
      {"5 ", false, 0},
      {"1.5", false, 0},
      {"1e3", false, 0},
      {"30s", false, 0},
      {"0x10", false, 0},
      {"abc", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    // No case expects -42, so a parser that reports success without storing a result is caught.
    int64_t seconds = -42;
    EXPECT_EQ(parsePassCacheSeconds(c.text, &seconds), c.ok);
    // The output is compared only on success; what it holds after a refusal is left open.
    if (c.ok) {
      EXPECT_EQ(seconds, c.seconds);
    }
  }
}

TEST_F(ConfigTest, PassCacheSecondsIsReadAndABadValueStops) {
  enter(with(kCredentials, {{"PASS_CACHE_SECONDS", "45"}}), std::nullopt);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(loadSettings().passCacheSeconds, 45);
  ::testing::internal::GetCapturedStderr();

  // A .env file exists in this case, so the line about a missing file isn't logged and needs no
  // capture, unlike in the cases around it.
  enter(kCredentials, "PASS_CACHE_SECONDS=12\n");
  EXPECT_EQ(loadSettings().passCacheSeconds, 12);
  enter(kCredentials, std::nullopt);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(loadSettings().passCacheSeconds, 0);
  ::testing::internal::GetCapturedStderr();

  for (const char* bad : {"-5", "2.5", "soon"}) {
    SCOPED_TRACE(bad);
    enter(with(kCredentials, {{"PASS_CACHE_SECONDS", bad}}), std::nullopt);
    // The class of twenty characters covers a stamp such as "2024/01/02 03:04:05 ": ten for the
    // date, eight for the time and two blanks. With no anchor in front, the line about the missing
    // file may come first. The message has to name the variable and quote the refused text.
    EXPECT_EXIT(
        loadSettings(), ::testing::ExitedWithCode(1),
        "[0-9:/ ]{20}" +
            testing::escapeRegex("PASS_CACHE_SECONDS doit être un nombre entier de secondes entre "
                                 "0 et 999999999 : \"" +
                                 std::string(bad) + "\"") +
            "\n$");
  }
}

TEST(ParseUpstreamTimeoutSecondsTest, AcceptsOnlyAPositiveWholeNumberOfSeconds) {
  struct Case {
    const char* text;
    bool ok;
    int64_t seconds;
  };
  // Zero is refused here, also when written "00", so the check is on the number and not on the
  // text. An empty text gives 60, not zero as for the cache seconds.
  const std::vector<Case> cases = {
      {"", true, 60},           {"1", true, 1},
      {"90", true, 90},         {"999999999", true, 999999999},
      {"1000000000", false, 0}, {"0", false, 0},
      {"00", false, 0},         {"-5", false, 0},
      {"soon", false, 0},       {"2.5", false, 0},
      {"30s", false, 0},        {" 5", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    int64_t seconds = -42;
    EXPECT_EQ(parseUpstreamTimeoutSeconds(c.text, &seconds), c.ok);
    if (c.ok) {
      EXPECT_EQ(seconds, c.seconds);
    }
  }
}

TEST_F(ConfigTest, UpstreamTimeoutSecondsIsReadAndABadValueStops) {
  enter(with(kCredentials, {{"UPSTREAM_TIMEOUT_SECONDS", "7"}}), std::nullopt);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(loadSettings().upstreamTimeoutSeconds, 7);
  // Neither variable nor file is given, so the default of 60 has to come through loadSettings()
  // and not just from the parser.
  enter(kCredentials, std::nullopt);
  EXPECT_EQ(loadSettings().upstreamTimeoutSeconds, 60);
  ::testing::internal::GetCapturedStderr();

  // "0" is among the bad values because the range starts at 1; the cache setting accepts it.
  for (const char* bad : {"soon", "-5", "0"}) {
    SCOPED_TRACE(bad);
    enter(with(kCredentials, {{"UPSTREAM_TIMEOUT_SECONDS", bad}}), std::nullopt);
    EXPECT_EXIT(loadSettings(), ::testing::ExitedWithCode(1),
                "[0-9:/ ]{20}" +
                    testing::escapeRegex(
                        "UPSTREAM_TIMEOUT_SECONDS doit être un nombre entier de secondes entre "
                        "1 et 999999999 : \"" +
                        std::string(bad) + "\"") +
                    "\n$");
  }
}

TEST(ParseCountSettingsTest, AcceptOnlyAWholeNumberInTheirRange) {
  struct Case {
    // The three parsers share this signature, so a single table can carry the function to call
    // along with its text.
    bool (*parse)(std::string_view, int64_t*);
    const char* text;
    bool ok;
    int64_t value;
  };
  // Each range is tried at its ends and just outside: 256 passes and 257 fails, for instance. For
  // worker threads an empty text gives 0 although "0" is refused, so a result of 0 can only mean
  // that no number was given. For requests per minute, 0 is an ordinary value.
  const std::vector<Case> cases = {
      {parseListingConcurrency, "", true, 64},
      {parseListingConcurrency, "1", true, 1},
      {parseListingConcurrency, "256", true, 256},
      {parseListingConcurrency, "0", false, 0},
      {parseListingConcurrency, "257", false, 0},
      {parseListingConcurrency, "eight", false, 0},
      {parseListingConcurrency, "-1", false, 0},
      {parseListingConcurrency, "8 ", false, 0},
      {parseAteraRequestsPerMinute, "", true, 600},
      {parseAteraRequestsPerMinute, "0", true, 0},
      {parseAteraRequestsPerMinute, "700", true, 700},
      {parseAteraRequestsPerMinute, "999999999", true, 999999999},
      {parseAteraRequestsPerMinute, "1000000000", false, 0},
      {parseAteraRequestsPerMinute, "-1", false, 0},
      {parseAteraRequestsPerMinute, "lots", false, 0},
      {parseAteraRequestsPerMinute, "600/min", false, 0},
      {parseWorkerThreads, "", true, 0},
      {parseWorkerThreads, "1", true, 1},
      {parseWorkerThreads, "256", true, 256},
      {parseWorkerThreads, "0", false, 0},
      {parseWorkerThreads, "257", false, 0},
      {parseWorkerThreads, "+4", false, 0},
      {parseWorkerThreads, "four", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    int64_t value = -42;
    EXPECT_EQ(c.parse(c.text, &value), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(ParseDeleteDuplicatesTest, AcceptsOnlyTrueOrFalse) {
  struct Case {
    const char* text;
    bool ok;
    bool enabled;
  };
  // Only the exact lower-case words count, without trimming, so "False", "1" and " false" are
  // refused. An empty text means true, which keeps the setting on unless it is switched off in so
  // many words.
  const std::vector<Case> cases = {
      {"", true, true},         {"true", true, true},   {"false", true, false},
      {"False", false, false},  {"TRUE", false, false}, {"0", false, false},
      {"1", false, false},      {"no", false, false},   {" false", false, false},
      {"false ", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    // Start from the opposite of the expected value, so that an untouched flag shows.
    bool enabled = !c.enabled;
    EXPECT_EQ(parseDeleteDuplicates(c.text, &enabled), c.ok);
    if (c.ok) {
      EXPECT_EQ(enabled, c.enabled);
    }
  }
}

TEST_F(ConfigTest, CountSettingsAreReadAndABadValueStopsNamingIt) {
  // Each value differs from its default of 64, 600 and 0, so a variable that is not read would
  // show.
  enter(with(kCredentials, {{"LISTING_CONCURRENCY", "3"},
                            {"ATERA_REQUESTS_PER_MINUTE", "0"},
                            {"WORKER_THREADS", "5"}}),
        std::nullopt);
  ::testing::internal::CaptureStderr();
  Settings s = loadSettings();
  EXPECT_EQ(s.listingConcurrency, 3);
  EXPECT_EQ(s.ateraRequestsPerMinute, 0);
  EXPECT_EQ(s.workerThreads, 5);
  // The second call to enter() removes the three variables again, and the same fields must return
  // to their defaults.
  enter(kCredentials, std::nullopt);
  s = loadSettings();
  EXPECT_EQ(s.listingConcurrency, 64);
  EXPECT_EQ(s.ateraRequestsPerMinute, 600);
  EXPECT_EQ(s.workerThreads, 0);
  ::testing::internal::GetCapturedStderr();

  struct Bad {
    const char* name;
    const char* value;
    // The two bounds as the French message words them, joined by "et", so that the text can be
    // built from the row.
    const char* range;
  };
  for (const Bad& b :
       {Bad{"LISTING_CONCURRENCY", "0", "1 et 256"}, Bad{"LISTING_CONCURRENCY", "257", "1 et 256"},
        Bad{"LISTING_CONCURRENCY", "eight", "1 et 256"},
        Bad{"ATERA_REQUESTS_PER_MINUTE", "-1", "0 et 999999999"},
        Bad{"ATERA_REQUESTS_PER_MINUTE", "lots", "0 et 999999999"},
        Bad{"WORKER_THREADS", "0", "1 et 256"}, Bad{"WORKER_THREADS", "many", "1 et 256"}}) {
    SCOPED_TRACE(std::string(b.name) + "=" + b.value);
    enter(with(kCredentials, {{b.name, b.value}}), std::nullopt);
    // The wording is shared by the count settings and leaves out "de secondes", which the messages
    // for the time settings have.
    EXPECT_EXIT(
        loadSettings(), ::testing::ExitedWithCode(1),
        "[0-9:/ ]{20}" +
            testing::escapeRegex(std::string(b.name) + " doit être un nombre entier entre " +
                                 b.range + " : \"" + b.value + "\"") +
            "\n$");
  }
}

TEST_F(ConfigTest, DeleteDuplicatesIsReadAndABadValueStops) {
  ::testing::internal::CaptureStderr();
  enter(kCredentials, std::nullopt);
  EXPECT_TRUE(loadSettings().deleteDuplicates);
  enter(with(kCredentials, {{"DELETE_DUPLICATES", "false"}}), std::nullopt);
  EXPECT_FALSE(loadSettings().deleteDuplicates);
  ::testing::internal::GetCapturedStderr();
  // Repeats the check with the value coming from the file, and false is used because true would
  // look the same as the default.
  enter(kCredentials, "DELETE_DUPLICATES=false\n");
  EXPECT_FALSE(loadSettings().deleteDuplicates);

  // Spellings that other programs often take for false; here they stop the service and don't count
  // as either choice.
  for (const char* bad : {"no", "False", "0"}) {
    SCOPED_TRACE(bad);
    enter(with(kCredentials, {{"DELETE_DUPLICATES", bad}}), std::nullopt);
    EXPECT_EXIT(loadSettings(), ::testing::ExitedWithCode(1),
                "[0-9:/ ]{20}" +
                    testing::escapeRegex("DELETE_DUPLICATES doit valoir true ou false : \"" +
                                         std::string(bad) + "\"") +
                    "\n$");
  }
}

TEST_F(ConfigTest, UpstreamFailureIsReadAndABadValueStops) {
  struct Case {
    const char* text;
    bool ok;
    UpstreamFailureMode mode;
  };
  using enum UpstreamFailureMode;
  // Refused rows leave the mode value-initialized. It serves only to pick the starting value below
  // and is not compared with the result.
  const std::vector<Case> cases = {
      {"", true, kExit},        {"exit", true, kExit},     {"continue", true, kContinue},
      {"Continue", false, {}},  {"EXIT", false, {}},       {" continue", false, {}},
      {"continue ", false, {}}, {"keep-going", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    // Start from the other mode, so that an untouched value shows.
    UpstreamFailureMode mode = c.mode == kExit ? kContinue : kExit;
    EXPECT_EQ(parseUpstreamFailure(c.text, &mode), c.ok);
    if (c.ok) {
      EXPECT_EQ(mode, c.mode);
    }
  }

  ::testing::internal::CaptureStderr();
  // The exit mode is the default when neither variable nor file names one; the next two loads take
  // the other mode from each source in turn.
  enter(kCredentials, std::nullopt);
  EXPECT_EQ(loadSettings().upstreamFailure, kExit);
  enter(with(kCredentials, {{"UPSTREAM_FAILURE", "continue"}}), std::nullopt);
  EXPECT_EQ(loadSettings().upstreamFailure, kContinue);
  ::testing::internal::GetCapturedStderr();
  enter(kCredentials, "UPSTREAM_FAILURE=continue\n");
  EXPECT_EQ(loadSettings().upstreamFailure, kContinue);

  // A capital letter is enough for a refusal, and the message lists both accepted words.
  enter(with(kCredentials, {{"UPSTREAM_FAILURE", "Continue"}}), std::nullopt);
  EXPECT_EXIT(
      loadSettings(), ::testing::ExitedWithCode(1),
      "[0-9:/ ]{20}" +
          testing::escapeRegex("UPSTREAM_FAILURE doit valoir exit ou continue : \"Continue\"") +
          "\n$");
}

TEST(PrintHelpErrorTest, LogsMessageAndExitsWithOne) {
  // Called directly, the function logs its message and nothing else, so the pattern is anchored at
  // both ends, stricter than messageAtEnd().
  EXPECT_EXIT(printHelpError(), ::testing::ExitedWithCode(1), "^" + logLinePattern() + "$");
}

}  // namespace
}  // namespace atera
