// Start-up in order: configuration, front end, serving.
#include "service/app.h"

// GnuTLS comes into the process only as a dependency of libcurl's own dependencies (RTMP, LDAP),
// which the exporter never uses; its implicit initialisation at load time would read its
// configuration and touch several of its libraries' pages for nothing. Those libraries still
// initialise it themselves if they are ever used. The library looks this symbol up in the
// executable (GNUTLS_SKIP_GLOBAL_INIT of gnutls.h, exported by src/CMakeLists.txt).
extern "C" int _gnutls_global_init_skip();               // NOLINT(bugprone-reserved-identifier)
extern "C" int _gnutls_global_init_skip() { return 1; }  // NOLINT(bugprone-reserved-identifier)

#ifdef ATERA_WITH_JEMALLOC
// jemalloc's settings, read at its start (the MALLOC_CONF variable still overrides them). One
// arena: the scrape's threads hand strings and bodies to each other, and each thread's own cache
// already spares them the arena's lock. Freed pages go back to the system 200 ms after they
// were last used, at once past the lazy "muzzy" state, so that a large scrape's memory leaves
// soon after it and the next scrapes of a busy exporter still find their pages in place.
extern "C" {
const char* malloc_conf = "narenas:1,dirty_decay_ms:200,muzzy_decay_ms:0";
}
#endif

int main(int argc, char** argv) { return atera::runExporter(argc, argv); }
