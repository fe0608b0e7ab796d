// The installation and the Debian package as an operator gets them: `cmake --install` into a
// temporary prefix, the package built by cpack and unpacked with dpkg -x (and, when the tests
// run as root on a machine that doesn't have it yet, installed for real with dpkg -i and
// removed again), the installed executable run, and the systemd unit checked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace atera::testing {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  std::optional<int> status;
  std::string out;
  std::string err;
};

// Runs a command to its end (bounded) in `cwd`.
Outcome runCommand(std::vector<std::string> argv, const fs::path& cwd = fs::temp_directory_path(),
                   std::chrono::seconds timeout = std::chrono::seconds(120)) {
  ChildProcess child(std::move(argv), cwd);
  Outcome r;
  r.status = child.wait(timeout);
  r.out = child.stdoutText();
  r.err = child.stderrText();
  return r;
}

std::string describe(const Outcome& r) {
  return "status " + (r.status ? std::to_string(*r.status) : std::string("(still running)")) +
         "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

// The files every installation holds, relative to the prefix.
const std::vector<std::string> kInstalledFiles = {
    "bin/atera-alerts-exporter",
    "lib/systemd/system/atera-alerts-exporter.service",
    "share/doc/atera-alerts-exporter/env.example",
    "share/doc/atera-alerts-exporter/README.md",
    "share/doc/atera-alerts-exporter/ARCHITECTURE.md",
    "share/doc/atera-alerts-exporter/examples/prometheus.yml",
    "share/doc/atera-alerts-exporter/examples/atera-alerts.rules.yml",
    "share/doc/atera-alerts-exporter/examples/web-config.yml",
    "share/doc/atera-alerts-exporter/examples/grafana-dashboard.json",
};

void expectInstalledTree(const fs::path& prefix) {
  for (const std::string& file : kInstalledFiles) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(fs::is_regular_file(prefix / file));
  }
  auto perms = fs::status(prefix / "bin/atera-alerts-exporter").permissions();
  EXPECT_NE(perms & fs::perms::others_exec, fs::perms::none);
  // The copies are the sources' own, not stale ones.
  EXPECT_EQ(readFile(prefix / "share/doc/atera-alerts-exporter/env.example"),
            readFile(sourceDir() / "env.example"));
  EXPECT_EQ(readFile(prefix / "lib/systemd/system/atera-alerts-exporter.service"),
            readFile(sourceDir() / "packaging/atera-alerts-exporter.service"));
}

void expectVersionRuns(const fs::path& executable) {
  Outcome r = runCommand({executable.string(), "--version"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out.rfind(std::string("atera-alerts-exporter ") + ATERA_TEST_VERSION + " ", 0), 0u)
      << describe(r);
}

// The keys of the [Service] section of a unit file; a repeated key keeps its last value.
std::map<std::string, std::string> serviceSettings(const std::string& unit) {
  std::map<std::string, std::string> out;
  std::istringstream in(unit);
  std::string line, section;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      section = line;
      continue;
    }
    size_t eq = line.find('=');
    if (section == "[Service]" && eq != std::string::npos) {
      out[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return out;
}

// Runs `systemd-analyze verify` on a unit file and expects no complaint about it. The tool
// exits with 0 even for unknown keys or unparsable values, so its messages are the verdict.
void expectUnitVerifies(const fs::path& unit) {
  if (!fs::exists(ATERA_SYSTEMD_ANALYZE)) {
    std::cout << "systemd-analyze not found: the unit's syntax is not verified\n";
    return;
  }
  Outcome r = runCommand({ATERA_SYSTEMD_ANALYZE, "verify", unit.string()});
  ASSERT_TRUE(r.status.has_value()) << describe(r);
  EXPECT_EQ(*r.status, 0) << describe(r);
  std::string complaints;
  std::istringstream lines(r.out + r.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(unit.filename().string()) != std::string::npos) complaints += line + "\n";
  }
  EXPECT_EQ(complaints, "");
}

TEST(InstallationTest, PutsEveryFileInItsPlaceAndTheExecutableRuns) {
  TempDir prefix;
  Outcome r = runCommand(
      {ATERA_CMAKE, "--install", binaryDir().string(), "--prefix", prefix.path().string()});
  ASSERT_EQ(r.status, 0) << describe(r);
  expectInstalledTree(prefix.path());
  expectVersionRuns(prefix.path() / "bin/atera-alerts-exporter");
}

TEST(SystemdUnitTest, RunsUnprivilegedHardenedAndAlwaysRestartsSoon) {
  const std::string unit = readFile(sourceDir() / "packaging/atera-alerts-exporter.service");
  ASSERT_FALSE(unit.empty());
  std::map<std::string, std::string> service = serviceSettings(unit);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"ExecStart", "/usr/bin/atera-alerts-exporter"},
      // No "-" in front: without its settings the exporter has nothing to do.
      {"EnvironmentFile", "/etc/atera-alerts-exporter/env"},
      {"DynamicUser", "yes"},
      {"NoNewPrivileges", "yes"},
      {"ProtectSystem", "strict"},
      {"ProtectHome", "yes"},
      {"PrivateTmp", "yes"},
      // Status 1 (upstream unreachable) and 0 (cannot listen) both need a restart.
      {"Restart", "always"},
      {"CapabilityBoundingSet", ""},
  };
  for (const auto& [key, value] : expected) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(service.count(key));
    EXPECT_EQ(service[key], value);
  }
  // A short back-off: long enough to stay under systemd's start limit (5 starts in 10 s), so
  // the unit never gives up, and short enough to come back within one scrape interval.
  ASSERT_TRUE(service.count("RestartSec"));
  const std::string& sec = service["RestartSec"];
  ASSERT_FALSE(sec.empty());
  ASSERT_EQ(sec.back(), 's') << sec;
  int seconds = std::stoi(sec);
  EXPECT_GE(seconds, 3) << sec;
  EXPECT_LE(seconds, 30) << sec;
}

// Builds the package with cpack, checks its control fields and content, runs what it installs,
// and verifies the unit it ships.
TEST(DebianPackageTest, BuildsInstallsAndRuns) {
  TempDir work;
  const fs::path out = work.path() / "out";
  Outcome built = runCommand({ATERA_CPACK, "-G", "DEB", "--config",
                              (binaryDir() / "CPackConfig.cmake").string(), "-B", out.string()},
                             binaryDir(), std::chrono::seconds(240));
  ASSERT_EQ(built.status, 0) << describe(built);
  std::optional<fs::path> deb;
  for (const auto& entry : fs::directory_iterator(out)) {
    if (entry.path().extension() == ".deb") deb = entry.path();
  }
  ASSERT_TRUE(deb) << describe(built);

  // Control fields: name, version, and the library dependencies dpkg-shlibdeps found.
  Outcome fields =
      runCommand({ATERA_DPKG_DEB, "--field", deb->string(), "Package", "Version", "Depends"});
  ASSERT_EQ(fields.status, 0) << describe(fields);
  EXPECT_NE(fields.out.find("Package: atera-alerts-exporter\n"), std::string::npos) << fields.out;
  EXPECT_NE(fields.out.find(std::string("Version: ") + ATERA_TEST_VERSION + "\n"),
            std::string::npos)
      << fields.out;
  for (const char* dependency :
       {"libc6", "libcurl4", "libyaml-cpp0.7", "libcrypt1", "tzdata", "ca-certificates"}) {
    SCOPED_TRACE(dependency);
    EXPECT_NE(fields.out.find(dependency), std::string::npos) << fields.out;
  }

  const fs::path root = work.path() / "root";
  Outcome extracted = runCommand({ATERA_DPKG_DEB, "-x", deb->string(), root.string()});
  ASSERT_EQ(extracted.status, 0) << describe(extracted);
  expectInstalledTree(root / "usr");
  expectVersionRuns(root / "usr/bin/atera-alerts-exporter");

  // Really install it when we may, and only where it would not replace an operator's copy.
  Outcome present = runCommand({ATERA_DPKG_QUERY, "-W", "-f=${Status}", "atera-alerts-exporter"});
  const bool installed_before = present.out.find("install ok installed") != std::string::npos;
  if (::geteuid() != 0 || installed_before) {
    std::cout << "not root, or the package is already installed: dpkg -i is not exercised\n";
    // The unit as shipped names /usr/bin: verify a copy that names the unpacked executable.
    std::string unit = readFile(root / "usr/lib/systemd/system/atera-alerts-exporter.service");
    const std::string exec = "ExecStart=/usr/bin/atera-alerts-exporter";
    size_t at = unit.find(exec);
    ASSERT_NE(at, std::string::npos);
    unit.replace(at, exec.size(), "ExecStart=" + (root / "usr/bin/atera-alerts-exporter").string());
    expectUnitVerifies(work.write("atera-alerts-exporter.service", unit));
    return;
  }
  Outcome install = runCommand({ATERA_DPKG, "-i", deb->string()}, fs::temp_directory_path(),
                               std::chrono::seconds(240));
  // Removed again however the checks below end.
  struct Remove {
    bool done = false;
    ~Remove() {
      if (!done) runCommand({ATERA_DPKG, "-r", "atera-alerts-exporter"});
    }
  } remove_after;
  ASSERT_EQ(install.status, 0) << describe(install);
  expectVersionRuns("/usr/bin/atera-alerts-exporter");
  expectUnitVerifies("/usr/lib/systemd/system/atera-alerts-exporter.service");

  Outcome removed = runCommand({ATERA_DPKG, "-r", "atera-alerts-exporter"},
                               fs::temp_directory_path(), std::chrono::seconds(240));
  remove_after.done = true;
  EXPECT_EQ(removed.status, 0) << describe(removed);
  EXPECT_FALSE(fs::exists("/usr/bin/atera-alerts-exporter"));
  EXPECT_FALSE(fs::exists("/usr/lib/systemd/system/atera-alerts-exporter.service"));
}

}  // namespace
}  // namespace atera::testing
