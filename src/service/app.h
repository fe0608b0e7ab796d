// The exporter's main routine: the command line, the allocator's settings, the configuration,
// then the exporter (service/exporter.h) built from it, serving until listening fails.
//
// Called once, from main, on the process's first thread.
#pragma once

namespace atera {

// "--help" and "--version" print to standard output and return 0; any other argument than
// "--web.config.file=PATH" prints the usage to standard error and returns 2. Otherwise runs the
// exporter and does not return: a missing credential, a setting that doesn't parse or a web
// configuration file that doesn't load ends the process with status 1 before anything listens;
// once listening or serving fails, the error is logged and the process ends at once with status
// 0 (std::_Exit: answers in progress are abandoned and no destructor runs, since workers may
// still be using the exporter's objects).
int runExporter(int argc, char** argv);

}  // namespace atera
