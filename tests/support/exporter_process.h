// The real exporter as a child process: started on a loopback port in a directory of its own
// (so no .env is read but the one a test writes there), with its standard output and error
// captured. Used by the end-to-end fixture (exporter_fixture.h) and by the scrape benchmark.
// Not thread-safe: one thread starts, waits for and stops it; its pid, port and captured output
// may be read from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support.h"

namespace atera::testing {

class ExporterProcess : public ChildProcess {
 public:
  using Environment = std::map<std::string, std::optional<std::string>>;

  // Starts `binary` in `dir` with PORT=`port` and `env` set on top of this process's
  // environment, or, when `inheritEnvironment` is false, with those variables only.
  ExporterProcess(const std::filesystem::path& binary, const std::filesystem::path& dir, int port,
                  Environment env, bool inheritEnvironment = true);

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path) const;

  // Waits up to `timeout` until the port accepts connections; false when it did not, or when
  // the exporter ended first.
  bool waitListening(std::chrono::milliseconds timeout);

 private:
  int port_;
};

// The exporter built next to the tests.
std::filesystem::path exporterBinary();

}  // namespace atera::testing
