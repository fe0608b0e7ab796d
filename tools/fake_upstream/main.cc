// fake-upstream: serves a data file (or generated data) as Atera's alert API and the
// Elasticsearch agent index on 127.0.0.1, for the demo and the benchmarks. Stops on SIGINT or
// SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "fake_upstream.h"

namespace {

// Writes to stderr and leaves the exit to its caller. Both callers end the process with status 2,
// which keeps a bad command line apart from a data file that fails to load (status 1).
void usage() {
  std::fprintf(stderr,
               "usage: fake-upstream [--port N] [--data FILE | --generate N [--duplicates R]\n"
               "                     [--devices D]] [--page-size S] [--latency-ms L]\n"
               "                     [--atera-latency-ms L] [--es-latency-ms L] [--tls]\n"
               "                     [--write-ca FILE] [--api-key K] [--es-user U]\n"
               "                     [--es-password P] [--threads T] [--record]\n");
}

}  // namespace

int main(int argc, char** argv) {
  atera::fake::FakeOptions options;
  // FakeOptions records by default, which would make memory grow with the number of requests in a
  // long run; --record switches it on again.
  options.record = false;
  std::string data_file;
  std::string ca_file;
  atera::fake::GeneratedData generated;
  bool generate = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Consumes the argument of the current option. It captures `i` by reference, so with "--port
    // 9000" it moves `i` on to "9000" and the loop's own ++i then lands on the next option. An
    // option that is last on the line and lacks its argument ends the process with status 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--port") {
      options.port = static_cast<unsigned short>(std::stoi(value()));
    } else if (arg == "--data") {
      data_file = value();
    } else if (arg == "--generate") {
      generate = true;
      generated.alerts = std::stoul(value());
    } else if (arg == "--duplicates") {
      // This and --devices just fill in `generated`, which is read only when --generate is given
      // and --data is not.
      generated.duplicate_ratio = std::stod(value());
    } else if (arg == "--devices") {
      generated.devices = std::stoul(value());
    } else if (arg == "--page-size") {
      options.max_page_size = std::stoul(value());
    } else if (arg == "--latency-ms") {
      options.latency = std::chrono::milliseconds(std::stol(value()));
    } else if (arg == "--atera-latency-ms") {
      // Zero still counts as set: "--latency-ms 50 --atera-latency-ms 0" gives Atera's paths no
      // latency while agent documents keep the 50 ms.
      options.atera_latency = std::chrono::milliseconds(std::stol(value()));
    } else if (arg == "--es-latency-ms") {
      options.es_latency = std::chrono::milliseconds(std::stol(value()));
    } else if (arg == "--tls") {
      options.tls = true;
    } else if (arg == "--write-ca") {
      ca_file = value();
    } else if (arg == "--api-key") {
      options.api_key = value();
    } else if (arg == "--es-user") {
      options.es_user = value();
    } else if (arg == "--es-password") {
      options.es_password = value();
    } else if (arg == "--threads") {
      options.threads = std::stoi(value());
    } else if (arg == "--record") {
      options.record = true;
    } else {
      usage();
      return 2;
    }
  }

  // Blocked before any thread starts, so only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Threads inherit the signal mask of the thread that creates them, so this must stay above the
  // construction of the fake. A server thread with these signals unblocked could take the default
  // action and end the process without running destructors.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  atera::fake::FakeUpstream fake(options);
  // A data file wins when both --data and --generate are given.
  if (!data_file.empty()) {
    std::ifstream in(data_file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    // The stream is bad here when the file could not be opened. loadJson is then skipped and
    // `error` stays empty, which is why the message falls back to "unreadable".
    if (!in || !fake.loadJson(text.str(), &error)) {
      std::fprintf(stderr, "fake-upstream: cannot load %s: %s\n", data_file.c_str(),
                   error.empty() ? "unreadable" : error.c_str());
      return 1;
    }
  } else if (generate) {
    fake.generate(generated);
  }
  // The certificates are made once per process, so the CA written here is the one that signed the
  // server's certificate. It is written before the line below is printed, so a script that waits
  // for that line finds the file in place.
  if (options.tls && !ca_file.empty()) {
    atera::testserver::TestCertificates::get().writeCa(ca_file);
  }
  std::printf("fake upstream listening on %s (%zu alerts)\n", fake.baseUrl().c_str(),
              fake.alertCount());
  // Stdout is buffered in full when it goes to a pipe or a file. Without the flush, a parent
  // process waiting for the address, which it needs when the port was picked by the system, would
  // see nothing while the server runs.
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  return 0;
}
