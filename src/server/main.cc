// The program's entry: both the listener and the per-connection process.
#include "server/startup.h"

int main(int argc, char** argv) { quillsrv::server_main(argc, argv); }
