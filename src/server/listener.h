// The standalone listener: accepts connections and starts one fresh process
// of this program for each.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/platform.h"
#include "server/platform_spares.h"

namespace quillsrv {

// Opens the listening socket, writes the pid file and accepts for ever;
// ends on SIGINT, SIGTERM or SIGQUIT together with the processes it started.
[[noreturn]] void run_listener();

// Ends the per-connection processes `leaders` and the sessions they lead
// (the scripts of their requests, with their children): the terminate
// signal, a grace of two seconds, then kill for what is left.
void end_sessions(std::span<const int> leaders);

// ---- shared by the listeners of both process models ----------------------

// The lines a child writes should its exec fail; it completes the second
// with the exec's error number. Made again only when the second changes.
const std::string& exec_failure_line();

// The two lines that say a fork failed with `error`, to the error log.
void log_fork_failure(int error);

// The command line of a per-connection process, made once: only the socket
// number changes. The options go as separate words, so a server root
// holding a blank stays one argument. A connection allocates nothing in
// the listener.
// The listener's two logs go with every child ("-e error,transfer"): their
// descriptors keep their numbers, also when SIGHUP reopens them.
struct ChildCommand {
    char socket_number[16] = {};
    std::string log_numbers;
    std::vector<const char*> words;  // point into this record: never copied
    const ProcessIdentity* identity = nullptr;

    ChildCommand() = default;
    ChildCommand(const ChildCommand&) = delete;
    ChildCommand& operator=(const ChildCommand&) = delete;
};

// Makes the command line; the processes take `identity` (none: the
// listener's) before their exec.
void prepare_command(ChildCommand& command, const ProcessIdentity* identity);

// Starts the per-connection process that serves `socket`; its pid, or -1
// (logged) when the fork failed. The socket stays open here.
int start_connection_process(int socket, ChildCommand& command);

// A proxy in front carries the connections of many clients: the limit per
// client is not its limit.
bool is_trusted_proxy(std::string_view client);

// A connection accepted from a client that already holds its
// MaxProcessesPerClient processes: it waits for one of them to end.
struct HeldConnection {
    int socket = -1;
    std::string client;
};

// The connections held back, oldest first, and when the notes about them
// were last written.
struct HeldConnections {
    std::deque<HeldConnection> list;
    std::int64_t wait_noted_at = -1;
    std::int64_t close_noted_at = -1;
};

// Holds a connection of a client at its limit, or closes it when the client
// already has as many waiting and `serving` (its processes that serve for
// certain) reaches the limit too, or the listener holds too many: one client
// must not take the listener's descriptors either. A trusted proxy's
// connection is always held.
void hold_connection(HeldConnections& held, int socket, const std::string& client, int serving);

// Reaps every child that has ended. `forget(pid)` drops it from the
// caller's records, while its pid is still taken, and says whether the
// session it leads is to be killed should a signal have ended it (a process
// ended by a signal could not stop its scripts). Returns how many were
// reaped.
template <typename Forget>
int reap_ended_children(int child_end_fd, Forget forget) {
    // Emptied first: a child that ends after this makes it readable again.
    take_child_ends(child_end_fd);
    int pid = 0;
    bool by_signal = false;
    int reaped = 0;
    while (find_ended_child(pid, by_signal)) {
        ++reaped;
        // The session is ended while the pid is still taken, so the number
        // cannot have passed to anyone else.
        if (forget(pid) && by_signal) signal_sessions(std::span<const int>(&pid, 1), SessionSignal::kill);
        reap_child(pid);
    }
    return reaped;
}

}  // namespace quillsrv
