// Start-up in order: configuration, front end, serving.
#include "service/app.h"

int main(int argc, char** argv) { return atera::runExporter(argc, argv); }
