/*
 * Checks the log's output by pointing standard error at a pipe, logging, and inspecting the text
 * once the descriptor is restored. The date prefix is parsed back into seconds and compared with
 * clock readings taken before and after the call. Standard error and TZ belong to the whole
 * process, so a capture is finished before its text is examined. The functions that end the
 * process run in death tests.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/civil.h"
#include "support.h"

namespace atera {
namespace {

// Sends standard error into a pipe read by a thread, as when the exporter runs under a service
// manager: writes above the pipe's atomic size can then interleave unless the log serialises.
class StderrCapture {
 public:
  StderrCapture() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    read_fd_ = fds[0];
    // Keeps the original standard error for finish() to put back. The pipe's write end is then
    // closed under its first number, since a copy left open would keep the reader from reaching
    // end of file.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    // The pipe has to be drained while the test writes: its capacity is limited, and the test with
    // many threads sends over 3 MB, which would otherwise block the writers.
    reader_ = std::thread([this] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(read_fd_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
    });
  }
  // Covers a test that leaves early on a failed ASSERT: destroying a thread that is still joinable
  // would terminate the process.
  ~StderrCapture() { finish(); }

  // Restores standard error and returns everything written meanwhile.
  const std::string& finish() {
    // Order matters: restoring standard error closes the pipe's last write end, which ends the
    // reader's loop, and only then can join return. After the join text_ has no other user. The -1
    // in saved_ makes a second call just return the text.
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
      reader_.join();
      ::close(read_fd_);
    }
    return text_;
  }

 private:
  int read_fd_ = -1;
  int saved_ = -1;
  std::thread reader_;
  std::string text_;
};

// Reads the "YYYY/MM/DD HH:MM:SS " prefix of a log line into its six fields.
bool readPrefix(const std::string& line, int fields[6]) {
  // A 'd' accepts one digit and any other character must match itself. sizeof counts the
  // terminating NUL, hence the - 1: the prefix has 20 characters.
  static constexpr char kShape[] = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < sizeof kShape - 1) return false;
  for (size_t i = 0; i + 1 < sizeof kShape; ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  // "2021/07/14 09:05:00 " gives 2021, 7, 14, 9, 5 and 0; the digits were checked above, so stoi
  // finds a number each time.
  const int starts[6] = {0, 5, 8, 11, 14, 17};
  for (int f = 0; f < 6; ++f) {
    fields[f] = std::stoi(line.substr(starts[f], f == 0 ? 4 : 2));
  }
  return true;
}

// The instant a line's prefix names, read as local time at `offset` seconds east of UTC.
int64_t prefixInstant(const std::string& line, int32_t offset) {
  int n[6];
  // A malformed prefix gives -1, which is below any current clock reading and so fails the
  // callers' comparison.
  if (!readPrefix(line, n)) return -1;
  return civil::daysFromCivil(n[0], n[1], n[2]) * 86400 + n[3] * 3600 + n[4] * 60 + n[5] - offset;
}

TEST(LogTest, LineFormatAndLineFeed) {
  testing::ScopedEnv tz("TZ", "UTC");
  tzset();
  struct Case {
    std::string message;
    std::string written;  // after the date prefix
  };
  const Case cases[] = {
      {"Démarrage", "Démarrage\n"},
      {"déjà terminé\n", "déjà terminé\n"},
      {"", "\n"},
      {"\n", "\n"},
      {"two\nlines", "two\nlines\n"},
      {"ends with two\n\n", "ends with two\n\n"},
      {"trailing blank ", "trailing blank \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The stamp has whole seconds and the clock may tick during the call, so it is checked against
    // a range.
    const int64_t before = std::time(nullptr);
    StderrCapture capture;
    logLine(c.message);
    const std::string out = capture.finish();
    const int64_t after = std::time(nullptr);
    ASSERT_GE(out.size(), 20u);
    EXPECT_EQ(out.substr(20), c.written);
    const int64_t at = prefixInstant(out, 0);
    EXPECT_GE(at, before) << out;
    EXPECT_LE(at, after) << out;
  }
  tzset();
}

// None of these zones has summer time, so one offset fits all year. The sign in "Etc/GMT+10"
// counts westwards, giving -36000.
TEST(LogTest, DateIsLocalTimeOfTZ) {
  struct Case {
    const char* tz;
    int32_t offset;
  };
  const Case cases[] = {
      {"UTC", 0},
      {"Asia/Kolkata", 19800},
      {":Asia/Kolkata", 19800},
      {"Etc/GMT+10", -36000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    testing::ScopedEnv tz("TZ", c.tz);
    tzset();
    const int64_t before = std::time(nullptr);
    StderrCapture capture;
    logLine("x");
    const std::string out = capture.finish();
    const int64_t after = std::time(nullptr);
    const int64_t at = prefixInstant(out, c.offset);
    EXPECT_GE(at, before) << out;
    EXPECT_LE(at, after) << out;
  }
  tzset();
}

TEST(LogTest, PrintlnJoinsOperandsWithSingleBlanks) {
  StderrCapture capture;
  logPrintln(std::string("remove :"), std::string("{1  x}"));
  // An empty operand still gets its separator, hence the blank at the end of "Erreur 42 ".
  logPrintln(std::string("Erreur"), std::string("42"), std::string(""));
  logPrintln(std::string("seul"));
  const std::string out = capture.finish();
  std::istringstream lines(out);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line.substr(20));
  EXPECT_EQ(got, (std::vector<std::string>{"remove : {1  x}", "Erreur 42 ", "seul"}));
}

TEST(LogTest, LinesFromManyThreadsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 40;
  constexpr size_t kBody = 10000;  // well above the pipe's atomic write size
  StderrCapture capture;
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Each thread fills its lines with its own letter, so a piece of another thread's line shows
      // up in the body.
      threads.emplace_back([t] {
        const std::string body(kBody, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) logLine("T" + std::to_string(t) + " " + body);
      });
    }
    for (std::thread& th : threads) th.join();
  }
  const std::string out = capture.finish();
  std::map<int, int> perThread;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    int fields[6];
    ASSERT_TRUE(readPrefix(line, fields)) << line.substr(0, 80);
    ASSERT_EQ(line.substr(20, 1), "T") << line.substr(0, 80);
    const int t = line[21] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads && line[22] == ' ') << line.substr(0, 80);
    // 23 is the 20-character stamp, "T", one digit and a blank; kThreads must therefore stay at
    // ten or below.
    ASSERT_EQ(line.size(), 23 + kBody);
    ASSERT_EQ(line.find_first_not_of(static_cast<char>('a' + t), 23), std::string::npos)
        << "thread " << t << "'s line holds another thread's text";
    ++perThread[t];
  }
  ASSERT_EQ(perThread.size(), static_cast<size_t>(kThreads));
  for (const auto& [t, n] : perThread) EXPECT_EQ(n, kLines) << "thread " << t;
}

TEST(LogDeathTest, FatalLogsOneLineAndExits) {
  // This style starts the test program afresh for the child instead of continuing from a fork of a
  // process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fatal("arrêt", 3), ::testing::ExitedWithCode(3),
              "^" + std::string(testing::kLogStampPattern) + "arrêt\n$");
  EXPECT_EXIT(fatalRaw("collector refused", 2), ::testing::ExitedWithCode(2),
              "^collector refused\n$");
}

}  // namespace
}  // namespace atera
