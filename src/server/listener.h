// The standalone listener: accepts connections and starts one fresh process
// of this program for each.
#pragma once

namespace quillsrv {

// Opens the listening socket, writes the pid file and accepts for ever;
// ends on SIGINT, SIGTERM or SIGQUIT together with the processes it started.
[[noreturn]] void run_listener();

}  // namespace quillsrv
