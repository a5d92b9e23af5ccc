// Process-wide start-up settings from the command line.
#pragma once

#include <string>

#include "server/spares.h"

namespace quillsrv {

struct StartupSettings {
    std::string program_path;    // invocation name, as typed
    std::string executable;      // resolved once, for starting children
    std::string config_file = "conf/httpd.cnf";
    bool socket_given = false;
    bool debug_trace = false;
    bool no_spawn = false;
    // The listener's logs handed down with "-l error,transfer", or -1.
    int inherited_error_log = -1;
    int inherited_transfer_log = -1;
    bool check_only = false;     // -t: check the configuration and exit
    bool spare = false;          // -l: a spare of the listener
    SpareHandles spare_handles;
    // A spare's configuration, read before its connection, is still what
    // the files hold: the connection does not read it again.
    bool configuration_read = false;
};
extern StartupSettings startup;

// The banner line, with its line feed.
constexpr const char* banner_line =
    "QUILLSRV 1.04   a small classic web server\n";

// The entry routine of both roles; never returns.
[[noreturn]] void server_main(int argc, char** argv);

}  // namespace quillsrv
