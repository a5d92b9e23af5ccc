// The standalone listener: accepts connections and starts one fresh process
// of this program for each.
#pragma once

#include <span>

namespace quillsrv {

// Opens the listening socket, writes the pid file and accepts for ever;
// ends on SIGINT, SIGTERM or SIGQUIT together with the processes it started.
[[noreturn]] void run_listener();

// Ends the sessions led by the per-connection processes `leaders` (the
// processes and the scripts of their requests, with their children): the
// terminate signal, a grace of two seconds, then kill for what is left.
void end_sessions(std::span<const int> leaders);

}  // namespace quillsrv
