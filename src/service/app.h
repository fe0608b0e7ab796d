// The exporter's main routine: configuration, the alert collector and its registration, the
// two routes, and serving until listening fails.
#pragma once

namespace atera {

// With no argument: runs the exporter. Ends the process with status 1 when a credential is
// missing; returns 0 once listening has failed (the error is logged). "--help" and
// "--version" print to standard output and return 0; any other argument prints the usage to
// standard error and returns 2.
int runExporter(int argc, char** argv);

}  // namespace atera
