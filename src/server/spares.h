// The spare-process model (SpareProcesses above 0): processes started ahead
// of their connections accept on the listening socket themselves. The one
// that takes a connection first forks its successor, a copy of itself as it
// was before it had read anything, then reads the configuration and serves
// that one request as a per-connection process does.
#pragma once

#include <string_view>

namespace quillsrv {

struct ProcessIdentity;  // platform_user.h

// The descriptors and the slot a spare gets on its command line, as
// "-l LISTEN,BOARD,RETIRE,WAKE,HANDOVER,SLOT": the listening socket, the
// board the listener shares with its processes, the pipe whose end retires
// spares, the pipe that wakes the listener, the socket that hands the
// listener the connections of clients at their MaxProcessesPerClient, and
// the spare's entry on the board.
struct SpareHandles {
    int listen = -1;
    int board = -1;
    int retire = -1;
    int wake = -1;
    int handover = -1;
    int slot = -1;
};

// Reads "-l"'s argument; false unless it holds six numbers.
bool parse_spare_handles(std::string_view text, SpareHandles& out);

// The listener of the spare model, after it has opened the listening
// socket, its signal descriptor and its child-end descriptor: keeps about
// SpareProcesses spares, reaps every process they become, and ends them all
// on the stop signals. Spares take `identity` (none: the listener's) before
// their exec. Never returns.
[[noreturn]] void run_spare_listener(int listen_fd, int signal_fd, int child_end_fd,
                                     const ProcessIdentity* identity);

// In a spare: waits for a connection and starts the successor; returns the
// connection's socket in the process that is to serve it. A retired spare
// ends here.
int take_spare_connection(const SpareHandles& handles);

// Milliseconds of the monotonic clock at which this process took its
// connection from the listening socket, or -1 when it was not a spare.
long long spare_connection_taken_ms();

// Gives back this process's entry on the board, if it has one, and wakes
// the listener when spares are missing. Called as the process ends.
void release_spare_slot();

}  // namespace quillsrv
