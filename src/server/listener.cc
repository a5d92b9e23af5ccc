// The accept loop. The listener never reads a connection itself: each one
// goes to a fresh process started with "-i <socket>", which serves one
// request and exits.
#include "server/listener.h"

#include <charconv>
#include <ctime>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "config/server_config.h"
#include "request/logs.h"
#include "server/connection.h"
#include "server/platform.h"
#include "server/platform_spares.h"
#include "server/response_stream.h"
#include "server/spares.h"
#include "server/startup.h"
#include "server/user_switch.h"

namespace quillsrv {

namespace {

// Pause after an accept failure that is not an interruption (no descriptor
// left, say), so that it cannot become a loop filling the error log.
constexpr int accept_backoff_ms = 100;
// Longest time an ended child waits to be reaped by an idle listener.
constexpr int reap_interval_ms = 100;
// The note that MaxProcesses holds connections back comes at most this often.
constexpr std::int64_t cap_note_interval_ms = 60 * 1000;

[[noreturn]] void listen_failed(std::string_view message, std::string_view call) {
    int error = last_error();
    stream_write(standard_error, message);
    std::string text(call);
    text += ": " + error_text(error) + "\n";
    stream_write(standard_error, text);
    end_process(1);
}

// The listening socket on ListenAddress and Port: "*" is every IPv4
// address, "::" every IPv6 and (mapped) IPv4 address, anything else the one
// address it names.
int open_listening_socket() {
    const std::string& where = server_settings.listen_address;
    SocketAddress address;
    // The configuration reader has refused every other text.
    if (where != "*") parse_numeric_address(where, address);
    address.port = server_settings.port;
    int fd = socket_create(address.ipv6);
    if (fd == -1) listen_failed("quillsrv: could not get socket\n", "socket");
    if (!socket_set_reuse_address(fd)) listen_failed("quillsrv: could not set socket option\n", "setsockopt");
    if (!socket_set_keepalive(fd)) {
        int error = last_error();
        stream_write(standard_error, "quillsrv: could not set socket keepalive option\nsetsockopt: " +
                                         error_text(error) + "\n");
        // The listener goes on for ever: the message must not wait in the buffer.
        stream_flush(standard_error);
    }
    if (address.ipv6 && !socket_set_ipv6_only(fd, where != "::"))
        listen_failed("quillsrv: could not set socket option\n", "setsockopt");
    if (!socket_bind_address(fd, address)) {
        std::string message = "quillsrv: could not bind to port " + std::to_string(server_settings.port);
        if (where != "*") message += " on " + where;
        listen_failed(message + "\n", "bind");
    }
    socket_listen(fd);
    set_nonblocking(fd, true);
    return fd;
}

// The processes this listener started and has not yet reaped, with the
// client address each serves (running_clients[i] for running[i]), and the
// connections held back.
struct Children {
    std::vector<int> running;
    std::vector<std::string> running_clients;
    HeldConnections held;
};

int processes_of(const Children& children, std::string_view client) {
    int count = 0;
    for (const std::string& c : children.running_clients) count += c == client;
    return count;
}

// Starts the per-connection process for `socket`, a connection of `client`.
bool start_child(int socket, const std::string& client, ChildCommand& command, Children& children) {
    int pid = start_connection_process(socket, command);
    if (pid == -1) return false;
    children.running.push_back(pid);
    children.running_clients.push_back(client);
    return true;
}

// Starts what the held connections can have now, oldest first, within the
// process cap and each client's limit.
void start_held(ChildCommand& command, Children& children, std::size_t cap) {
    std::deque<HeldConnection>& held = children.held.list;
    for (auto it = held.begin(); it != held.end() && children.running.size() < cap;) {
        if (processes_of(children, it->client) >= server_settings.max_processes_per_client &&
            !is_trusted_proxy(it->client)) {
            ++it;
            continue;
        }
        start_child(it->socket, it->client, command, children);
        close_handle(it->socket);
        it = held.erase(it);
    }
}

// Accepts one waiting connection and starts a process for it.
void accept_connection(int listen_fd, ChildCommand& command, Children& children) {
    std::string client_address;
    int socket = socket_accept(listen_fd, client_address);
    if (socket == -1) {
        if (!last_error_is_interrupt() && !last_error_is_would_block()) {
            write_error_log("socket error: accept failed");
            sleep_ms(accept_backoff_ms);
        }
        return;
    }
    if (startup.debug_trace) {
        stream_write(standard_output, "[" + current_time_text() + "] quillsrv: socket " +
                                          std::to_string(socket) + " from " + client_address + "\n");
        stream_flush(standard_output);
    }
    // With -s the connection is accepted and left as it is.
    if (startup.no_spawn) return;
    if (processes_of(children, client_address) >= server_settings.max_processes_per_client &&
        !is_trusted_proxy(client_address)) {
        hold_connection(children.held, socket, client_address, processes_of(children, client_address));
        return;
    }
    start_child(socket, client_address, command, children);
    close_handle(socket);
}

void reap(Children& children, int child_end_fd) {
    reap_ended_children(child_end_fd, [&children](int pid) {
        for (std::size_t i = 0; i < children.running.size(); ++i) {
            if (children.running[i] == pid) {
                children.running[i] = children.running.back();
                children.running.pop_back();
                children.running_clients[i] = std::move(children.running_clients.back());
                children.running_clients.pop_back();
                break;
            }
        }
        return true;
    });
}

[[noreturn]] void shut_down(int listen_fd, const Children& children) {
    write_error_log("quillsrv: caught SIGTERM, shutting down");
    socket_shutdown(listen_fd);
    close_handle(listen_fd);
    // Only the processes this listener started, never its own group. One
    // that has started scripts leads a session that they, and their
    // children, belong to too: ending the processes and their sessions ends
    // them all.
    end_sessions(children.running);
    end_process(0);
}

// Held connections at most, whatever their clients: each holds a
// descriptor of the listener.
constexpr std::size_t held_connection_limit = 1024;

// The note that a client's connections wait, or are closed, comes at most
// this often.
constexpr std::int64_t client_note_interval_ms = 60 * 1000;

void note_client(std::int64_t& noted_at, std::string_view client, std::string_view what) {
    std::int64_t now = monotonic_ms();
    if (noted_at >= 0 && now - noted_at < client_note_interval_ms) return;
    noted_at = now;
    write_error_log("quillsrv: MaxProcessesPerClient " + std::to_string(server_settings.max_processes_per_client) +
                    " reached for " + std::string(client) + ", " + std::string(what));
}

}  // namespace

void log_fork_failure(int error) {
    write_error_log("fork: " + error_text(error));
    write_error_log("unable to create new quillsrv " + std::to_string(error));
}

void prepare_command(ChildCommand& command, const ProcessIdentity* identity) {
    command.log_numbers = std::to_string(error_log_handle()) + "," + std::to_string(transfer_log_handle());
    command.words = {startup.executable.c_str(), "-d", server_settings.server_root.c_str(),
                     "-f", startup.config_file.c_str(), "-e", command.log_numbers.c_str(),
                     "-i", command.socket_number};
    if (startup.debug_trace) command.words.push_back("-g");
    command.words.push_back(nullptr);
    command.identity = identity;
}

int start_connection_process(int socket, ChildCommand& command) {
    char* end = command.socket_number + sizeof command.socket_number - 1;
    *std::to_chars(command.socket_number, end, socket).ptr = '\0';
    const int inherited[] = {socket, error_log_handle(), transfer_log_handle()};
    int pid = fork_exec(startup.executable.c_str(), const_cast<char* const*>(command.words.data()), inherited,
                        error_log_handle(), exec_failure_line(), command.identity);
    if (pid == -1) log_fork_failure(last_error());
    return pid;
}

const std::string& exec_failure_line() {
    static std::time_t made_at = -1;
    static std::string line;
    std::time_t now = std::time(nullptr);
    if (now != made_at) {
        made_at = now;
        std::string stamp = "[" + current_time_text() + "] ";
        line = stamp + "quillsrv: exec of " + startup.executable + " failed\n" + stamp +
               "unable to create new quillsrv ";
    }
    return line;
}

bool is_trusted_proxy(std::string_view client) {
    for (const std::string& proxy : server_settings.trusted_proxies)
        if (proxy == client) return true;
    return false;
}

void hold_connection(HeldConnections& held, int socket, const std::string& client, int serving) {
    const int limit = server_settings.max_processes_per_client;
    int waiting = 0;
    for (const HeldConnection& h : held.list) waiting += h.client == client;
    if (!is_trusted_proxy(client) &&
        ((waiting >= limit && serving >= limit) || held.list.size() >= held_connection_limit)) {
        note_client(held.close_noted_at, client, "a connection closed");
        close_handle(socket);
        return;
    }
    note_client(held.wait_noted_at, client, "its connections wait");
    held.list.push_back({socket, client});
}

// Time the scripts of running requests get to end after the terminate
// signal before they are killed.
constexpr int stop_grace_ms = 2000;
constexpr int stop_poll_ms = 20;

void end_sessions(std::span<const int> leaders) {
    for (int pid : leaders) terminate_process(pid);
    signal_sessions(leaders, SessionSignal::terminate);
    const std::int64_t deadline = monotonic_ms() + stop_grace_ms;
    while (signal_sessions(leaders, SessionSignal::none) > 0 && monotonic_ms() < deadline) sleep_ms(stop_poll_ms);
    // Killed processes cannot start new ones: a few rounds end the rest.
    for (int round = 0; round < 50 && signal_sessions(leaders, SessionSignal::kill) > 0; ++round)
        sleep_ms(stop_poll_ms);
}

void run_listener() {
    stream_write(standard_output, banner_line);
    stream_flush(standard_output);
    startup.executable = executable_path();
    if (startup.executable.empty()) startup.executable = startup.program_path;
    // A User or Group that does not exist stops the start before the port
    // is bound.
    resolve_user_switch();
    int listen_fd = open_listening_socket();
    int signal_fd = install_listener_handlers();
    set_fatal_signal_action("[" + current_time_text() + "] quillsrv: caught SIGSEGV, dumping core\n",
                            error_log_handle(), server_settings.server_root);
    write_pid_file();

    int child_end_fd = child_end_handle();
    // The port is bound and the pid file written: from here on no process
    // that reads a client's bytes runs as root. The listener itself stays
    // as it was started, so that it can reopen the logs and end every
    // process it started; it never reads a client byte.
    const ProcessIdentity* identity = child_identity();
    // With -s the listener accepts and starts nothing, in either model.
    if (server_settings.spare_processes > 0 && !startup.no_spawn)
        run_spare_listener(listen_fd, signal_fd, child_end_fd, identity);

    ChildCommand command;
    prepare_command(command, identity);
    Children children;
    const std::size_t cap = static_cast<std::size_t>(server_settings.max_processes);
    children.running.reserve(cap < 1024 ? 1024 : cap);
    children.running_clients.reserve(cap < 1024 ? 1024 : cap);
    bool at_cap = false;
    std::int64_t cap_noted_at = -1;
    for (;;) {
        int ready = 0;
        if (children.running.size() >= cap) {
            // At the cap, new connections wait in the backlog: the listener
            // waits for a child to end (or a signal) instead of accepting.
            std::int64_t now = monotonic_ms();
            if (!at_cap && (cap_noted_at < 0 || now - cap_noted_at >= cap_note_interval_ms)) {
                write_error_log("quillsrv: MaxProcesses " + std::to_string(cap) + " reached, connections wait");
                cap_noted_at = now;
            }
            at_cap = true;
            int r = wait_readable_pair(child_end_fd, signal_fd, reap_interval_ms);
            ready = r > 0 ? (r & 2) : 0;
        } else {
            at_cap = false;
            // Children that ended are reaped after every round, without a
            // signal per child; while some still run, an idle listener
            // looks again at least every reap_interval_ms, so no zombie
            // stays long.
            int wait = children.running.empty() ? -1 : reap_interval_ms;
            ready = wait_readable_pair(listen_fd, signal_fd, wait);
        }
        // Reaped once a round, before accepting, so that a new connection
        // meets its client's limit with the processes that really still
        // run. (At the cap, `ready` holds the signal bit only.)
        if (!children.running.empty()) reap(children, child_end_fd);
        if (ready > 0 && (ready & 1)) accept_connection(listen_fd, command, children);
        // Held connections go first when processes have ended.
        if (!children.held.list.empty()) start_held(command, children, cap);
        // Looked at after every round: connections that keep arriving, or
        // that cannot be accepted, must never hide a signal.
        if (ready > 0 && (ready & 2)) {
            ListenerSignal taken = take_listener_signal(signal_fd);
            if (taken == ListenerSignal::terminate) shut_down(listen_fd, children);
            if (taken == ListenerSignal::reopen_logs) {
                reopen_logs();
                write_error_log("quillsrv: caught SIGHUP, logs reopened");
            }
        }
    }
}

}  // namespace quillsrv
