/*
 * Runs the exporter as a child whose PORT is the port the object keeps, so url() and
 * waitListening() speak to the address the child was told to use.
 */
#include "exporter_process.h"

#include <thread>
#include <utility>
#include <vector>

#include "raw_http.h"

namespace atera::testing {

namespace {

ExporterProcess::Environment withPort(ExporterProcess::Environment env, int port) {
  // Set last, so it replaces a PORT entry the caller put in the map, even an empty optional.
  env["PORT"] = std::to_string(port);
  return env;
}

}  // namespace

ExporterProcess::ExporterProcess(const std::filesystem::path& binary,
                                 const std::filesystem::path& dir, int port, Environment env,
                                 bool inheritEnvironment)
    : ChildProcess(std::vector<std::string>{binary.string()}, dir, withPort(std::move(env), port),
                   inheritEnvironment),
      port_(port) {}

std::string ExporterProcess::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

bool ExporterProcess::waitListening(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    RawConnection probe(port_, 1);
    if (probe.connected()) return true;
    // A zero timeout only polls: a child that died at startup ends the wait at once instead of
    // using up the timeout.
    if (wait(std::chrono::milliseconds(0)).has_value()) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::filesystem::path exporterBinary() { return binaryDir() / "atera-alerts-exporter"; }

}  // namespace atera::testing
