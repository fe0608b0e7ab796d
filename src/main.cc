// Start-up in order: configuration, front end, serving.
#include "service/app.h"

// GnuTLS comes into the process only as a dependency of libcurl's own dependencies (RTMP, LDAP),
// which the exporter never uses; its implicit initialisation at load time would read its
// configuration and touch several of its libraries' pages for nothing. Those libraries still
// initialise it themselves if they are ever used. The library looks this symbol up in the
// executable (GNUTLS_SKIP_GLOBAL_INIT of gnutls.h, exported by src/CMakeLists.txt).
extern "C" int _gnutls_global_init_skip();               // NOLINT(bugprone-reserved-identifier)
extern "C" int _gnutls_global_init_skip() { return 1; }  // NOLINT(bugprone-reserved-identifier)

int main(int argc, char** argv) { return atera::runExporter(argc, argv); }
