// The host services the server relies on, in the server's own words. This is
// the only place that knows about POSIX; every routine returns -1 or false on
// failure, leaves the system error number for last_error(), and holds no
// policy of its own.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillsrv {

struct ProcessIdentity;  // platform_user.h

// ---- errors ---------------------------------------------------------------

// The system error number left by the last failed call.
int last_error();
void set_last_error(int error);
// True when the last failure said that a file or directory does not exist.
bool last_error_is_missing();
// True when the last failure was an interrupted call.
bool last_error_is_interrupt();
// The system's description of an error number.
std::string error_text(int error);

// ---- descriptors ----------------------------------------------------------

void close_handle(int fd);
// Reads up to `size` bytes; 0 at end of data, -1 on failure (retries EINTR).
long read_handle(int fd, void* buffer, std::size_t size);
// Writes all of `size` bytes unless the far end has gone; returns the count
// written, -1 when nothing could be written (never raises SIGPIPE).
long write_handle(int fd, const void* buffer, std::size_t size);
// A close-on-exec duplicate of `fd` numbered 3 or above, or -1.
int duplicate_handle(int fd);
// Makes a descriptor inheritable (clears close-on-exec) or not.
bool set_inheritable(int fd, bool inheritable);
bool set_nonblocking(int fd, bool nonblocking);

// Creates a close-on-exec pipe whose capacity is brought to `capacity` bytes
// where the system allows it. fds[0] reads, fds[1] writes.
bool make_pipe(int fds[2], int capacity);
// Capacity of a pipe that only tells of an end or carries a few lines: one
// page. Every pipe's capacity counts against its user's share of pipe
// memory, whether it is used or not.
constexpr int signal_pipe_size = 4096;
// Brings a pipe's capacity to `capacity` bytes where the system allows it;
// false when it does not (the pipe keeps the capacity it had).
bool resize_pipe(int fd, int capacity);
// A pipe's capacity in bytes, or -1.
long pipe_capacity(int fd);

enum class IoWait { readable, writable };
// Waits until `fd` is ready; `timeout_ms` < 0 waits without limit. Returns
// 1 when ready (or at end / error, which a read then reports), 0 on time-out,
// -1 on failure. An interrupted wait is retried with the remaining time.
int wait_for(int fd, IoWait kind, int timeout_ms);
// Waits until `first` or `second` is readable: bit 1 for the first, bit 2
// for the second; 0 on time-out, -1 on failure.
int wait_readable_pair(int first, int second, int timeout_ms);
// Waits as wait_for does, and until `watched` is readable (or hung up):
// bit 1 when `fd` is ready, bit 2 when `watched` is; 0 on time-out, -1 on
// failure.
int wait_for_or_readable(int fd, IoWait kind, int watched, int timeout_ms);

// Milliseconds of a clock that never jumps.
std::int64_t monotonic_ms();
void sleep_ms(int ms);

// ---- sockets --------------------------------------------------------------

// An IPv4 address (`address`) or, with `ipv6`, an IPv6 one (`address6`),
// and a port.
struct SocketAddress {
    std::uint32_t address = 0;  // IPv4, host byte order
    int port = 0;
    bool ipv6 = false;
    std::array<std::uint8_t, 16> address6 = {};  // network byte order
};

// Steps of opening the listening socket, kept apart so that the caller can
// report each failure with its own message. An IPv6 socket with `ipv6`.
int socket_create(bool ipv6 = false);
bool socket_set_reuse_address(int fd);
bool socket_set_keepalive(int fd);
bool socket_set_no_delay(int fd);
// For an IPv6 socket: whether it takes IPv6 connections only, or IPv4 ones
// (as mapped addresses) as well.
bool socket_set_ipv6_only(int fd, bool only);
bool socket_listen(int fd);  // with the system's largest backlog
// Accepts one connection (close-on-exec); fills the client's address text
// and, when `peer` is given, the address itself, as socket_peer_address
// reads it. Both stay as they were when the address cannot be read. -1 on
// failure.
int socket_accept(int listen_fd, std::string& client_address, SocketAddress* peer = nullptr);
// Receives up to `size` bytes; 0 at end, -1 on failure (EINTR not retried).
long socket_receive(int fd, void* buffer, std::size_t size);
// Copies up to `size` bytes that have already arrived without taking them
// off the socket; -1 with last_error_is_would_block() when nothing has
// arrived yet.
long socket_peek(int fd, void* buffer, std::size_t size);
bool last_error_is_would_block();
// Sends up to `size` bytes without raising SIGPIPE; -1 on failure.
long socket_send(int fd, const void* buffer, std::size_t size);
// As socket_send; `more` tells the system that more bytes follow at once.
long socket_send_more(int fd, const void* buffer, std::size_t size, bool more);
// As socket_send, but only what the socket takes without waiting: -1 with
// last_error_is_would_block() when it takes nothing now, with
// last_error_is_not_socket() when `fd` is no socket. `more`: more bytes
// follow shortly, and the system may hold these (a fifth of a second at
// most) to send them together.
long socket_send_now(int fd, const void* buffer, std::size_t size, bool more);
bool last_error_is_not_socket();
void socket_shutdown(int fd);
// What the connection tells of the peer, seen without waiting: `gone` once
// it was reset or has failed (or both directions are shut), `done_sending`
// once the peer has ended its sending side. A peer that has closed its end
// and one that only shut down its sending side look alike until a send to
// it draws a reset.
enum class PeerState { open, done_sending, gone };
PeerState socket_peer_state(int fd);
// A connected pair of local stream sockets (for tests).
bool socket_pair(int fds[2]);
// True when the two descriptors name the same open file (a socket and its
// duplicates).
bool same_open_file(int a, int b);
// Ends sending, drops input the client has sent but nobody read (waiting
// at most `linger_ms` while more keeps coming), then closes the socket, so
// that unread input does not reset the connection before the answer arrives.
void socket_close_gracefully(int fd, int linger_ms);
// Bounds every blocking send on the socket (SO_SNDTIMEO).
void socket_set_send_timeout(int fd, int seconds);

// The socket's own and its peer's address. An IPv4 peer of a dual-stack
// socket (a mapped address) comes back as IPv4.
bool socket_local_address(int fd, SocketAddress& out);
bool socket_peer_address(int fd, SocketAddress& out);
// A TCP socket of the address's family bound to `local` (port 0: any) or -1.
int socket_create_bound(const SocketAddress& local);
// Binds to `local` (port 0: any port). False on failure.
bool socket_bind_address(int fd, const SocketAddress& local);
// Connects; waits at most `timeout_ms` (< 0: no limit). False on failure.
bool socket_connect(int fd, const SocketAddress& remote, int timeout_ms);
std::string dotted_address(std::uint32_t address);
// The address in its usual text form: dotted IPv4, or IPv6 as "::1".
std::string address_text(const SocketAddress& address);
// Reads a dotted IPv4 address or an IPv6 literal (port 0). False for
// anything else, names included.
bool parse_numeric_address(std::string_view text, SocketAddress& out);
// True when both name the same host (ports aside).
bool same_address(const SocketAddress& a, const SocketAddress& b);

// ---- names ----------------------------------------------------------------

// The local host's name as the system knows it, or "".
std::string local_host_name();
// The canonical name and aliases of a host by name lookup, and its IPv4
// and IPv6 addresses. False when the name is unknown.
bool lookup_host_by_name(const std::string& name, std::string& official,
                         std::vector<std::string>& aliases,
                         std::vector<std::uint32_t>& addresses,
                         std::vector<std::array<std::uint8_t, 16>>& addresses6);
// The name registered for an address (reverse lookup), or false.
bool lookup_host_by_address(const SocketAddress& address, std::string& name);

// ---- files ----------------------------------------------------------------

struct FileStatus {
    bool is_directory = false;
    bool is_regular = false;
    bool is_executable = false;
    long long size = 0;
    std::time_t modified = 0;
    unsigned owner = 0;
};
// File status of `path` (following symbolic links). -1 on failure.
int file_status(const std::string& path, FileStatus& out);
// True when `path` itself is a symbolic link; fills the link's owner.
bool is_symbolic_link(const std::string& path, unsigned& owner);
// Opens a file for reading (close-on-exec). -1 on failure.
int open_for_reading(const std::string& path);
// Opens (creating) a file for appending, or truncated for writing. -1 on
// failure. A log made for appending is readable by its owner and group
// only: scripts that run as another user can neither read nor write it.
int open_for_append(const std::string& path);
int open_for_writing(const std::string& path);
// Opens `path` for appending (creating it) on the descriptor number `fd`,
// which then names the new file; `fd` is left as it was on failure.
bool reopen_for_append(int fd, const std::string& path);
// The names of a directory's entries, "." and ".." included, unsorted.
bool read_directory(const std::string& path, std::vector<std::string>& names);
bool change_directory(const std::string& path);
// The absolute path of the running executable, or "".
std::string executable_path();

// Moves up to `size` bytes of a regular file, a pipe or a socket into a
// pipe without copying them through this process, never waiting: neither
// for room in the pipe nor for a pipe source to fill. Returns the count, 0
// at the end of the source, -1 when nothing can move now
// (last_error_is_would_block), when the pipe's reader has gone, or when the
// two cannot be joined this way (last_error_is_unsupported).
long splice_to_pipe(int source_fd, int pipe_fd, std::size_t size);
// Moves up to `size` bytes from a pipe that holds data (or has ended: 0) to
// a socket without copying them through this process. Waits for room in the
// socket as long as the socket's send time-out allows, without keeping the
// pipe's writers waiting meanwhile. `more` tells the system that more bytes
// follow at once, so that it fills whole segments rather than sending the
// last piece on its own. -1 on failure or when the time-out passed.
long splice_pipe_to_socket(int pipe_fd, int socket_fd, std::size_t size, bool more);
// Moves the pipe's bytes to the socket without waiting, up to `size` bytes
// a move, until the pipe has ended (0), the socket has no room now (-1 with
// last_error_is_would_block()) or a move fails (-1). `moved` grows by the
// bytes moved.
int drain_pipe_to_socket_now(int pipe_fd, int socket_fd, std::size_t size, long long& moved);
// Moves what the pipe holds now to the socket without waiting; true when
// all of it went. Otherwise last_error_is_would_block() tells that the
// socket had no room, last_error_is_unsupported() that the two cannot be
// spliced, and any other failure that the client has gone. `moved` grows by
// the bytes moved.
bool send_pipe_contents_now(int pipe_fd, int socket_fd, long long& moved);
// True when the last failure said that two descriptors cannot be joined by
// splicing (a socket type or file system without it).
bool last_error_is_unsupported();
// The bytes a pipe holds now, or -1.
long pipe_bytes_waiting(int pipe_fd);
// The bytes of a regular file from the descriptor's offset to its end, or
// -1 when the descriptor is not open on a regular file.
long long remaining_file_bytes(int fd);
// Moves the offset of a regular file's descriptor. False on failure.
bool seek_handle(int fd, long long offset);

// ---- threads --------------------------------------------------------------

struct ThreadHandle {
    unsigned long id = 0;
    bool started = false;
    int stack = -1;  // the thread's stack among the process's own, or -1
    void (*body)(void*) = nullptr;
    void* argument = nullptr;
};
// Starts `body(argument)` on a thread of its own; false when it cannot.
// The handle must stay in place until the thread has been joined.
bool start_thread(void (*body)(void*), void* argument, ThreadHandle& out);
// Waits until the thread has ended.
void join_thread(ThreadHandle& thread);
// Waits at most `ms` for the thread to end; false when it still runs.
bool join_thread_within(ThreadHandle& thread, int ms);

// ---- processes ------------------------------------------------------------

int current_process_id();
// Starts a program (the listener's per-connection child) with argv and the
// listener's environment, without waiting for it; the descriptors of
// `inherit_fds` stay open across the exec. With an `identity` the child
// takes it for good before the exec, so that the program never runs as the
// listener's user. Should the switch or the exec fail, the child writes
// `failure_line`, the error number in decimal and a line feed to
// `failure_fd` (one write) and exits with 127. Everything is prepared before
// the call; the child makes only system calls before its exec, and the
// caller does not wait for the exec. With `pid_entry` (in memory shared with
// the caller) the child writes its pid there itself before anything else,
// so that the entry holds it before the program runs. Returns the pid or -1.
int fork_exec(const char* path, char* const argv[], std::span<const int> inherit_fds, int failure_fd,
              const std::string& failure_line, const ProcessIdentity* identity,
              std::atomic<int>* pid_entry = nullptr);

// What a started script or command receives: its standard handles, its
// argument vector (entry 0 its name) and its whole environment.
struct ProgramStart {
    std::string path;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    int stdin_fd = 0;
    int stdout_fd = 1;
    int stderr_fd = 2;
};
// Starts a program in a process group of its own, with default signal
// dispositions and an empty signal mask; it inherits no descriptor but its
// three standard handles. Returns the pid, or -1 with the exec failure's
// error number left for last_error().
int start_program(const ProgramStart& start);
// Has `hook` run with the start before every start_program from now on
// (nullptr: none).
void run_before_program_start(void (*hook)(const ProgramStart&));
// For a per-connection process: on the terminate, interrupt, break and
// hang-up signals the process groups of the programs start_program started
// get the terminate signal, and the process then ends by its signal as
// before. From the first program on, the process also leads a session of
// its own, by which the listener finds and ends the programs of a request
// and theirs; a request that starts none leaves out that costly step.
void end_started_programs_with_process();
// Records which signals this process has handled or ignored so far, so that
// the programs it starts get every one of them back at its default. Done
// before the first program at the latest; a spare does it before its
// connection. Every disposition set afterwards goes through
// note_signal_disposition.
void learn_signal_dispositions();
void note_signal_disposition(int number);
// Makes an ordinary task a batch task, whose wake-ups never preempt the
// task running: a process that starts a program mostly waits for its
// output, and as an ordinary task it would be woken by every write of the
// program and preempt it, two context switches and a wait per line of a
// script's output; as a batch task the program runs on until it blocks or
// its slice ends, and the output is taken in one read. A spare does it
// before its connection, so that the successor it forks does not preempt it
// either. It is woken as promptly when a processor is free. Its programs
// get the ordinary policy back; a policy the operator chose is left alone.
// start_program does it before the first program.
void run_as_batch_task();
// Gives the ordinary policy back before this process execs another program
// in its place.
void end_batch_task();
// For a process that no listener watches (inetd, a socket unit, -i by
// hand): from its first program on, a small keeper process ends the process
// groups of the programs it started should it end by a signal that leaves
// it no say (SIGKILL, a crash), as the listener does for its processes. A
// process that ends through end_process says goodbye first
// (leave_started_programs), and its programs are left as they are.
void end_started_programs_if_killed();
void leave_started_programs();
// Sends the interrupt signal to the process group of `pid`.
void interrupt_process_group(int pid);
// Ends the process group of `pid` at once.
void kill_process_group(int pid);
// Sends the terminate signal to one process.
void terminate_process(int pid);
// Finds a child that has ended without reaping it (its pid stays taken):
// false when none has. `by_signal` tells whether a signal ended it.
// reap_child (platform_spares.h) then reaps it.
bool find_ended_child(int& pid, bool& by_signal);
enum class SessionSignal { none, terminate, kill };
// Sends `signal` to every live process of the sessions led by the pids of
// `sessions`, and to those processes themselves whether or not they lead a
// session yet (none: signals nothing), and returns how many there were;
// processes that have ended but are not yet reaped do not count.
int signal_sessions(std::span<const int> sessions, SessionSignal signal);
// Whether process `pid` is a child of this process, or a child's child, and
// so on (a process that has ended but is not yet reaped still counts).
bool descends_from_this_process(int pid);

// ---- signals --------------------------------------------------------------

// Ignores SIGPIPE for the whole process (sends that fail then report EPIPE).
void ignore_broken_pipe();
// What the listener's signals ask of it: to end, or to reopen its logs.
enum class ListenerSignal { none, terminate, reopen_logs };
// Installs the listener's handlers: SIGINT, SIGTERM and SIGQUIT ("break")
// and SIGHUP write one byte to a self-pipe whose read end is returned (-1 on
// failure); SIGSEGV writes the fatal line (set_fatal_signal_action),
// changes to its directory and aborts. Ended children are not signalled:
// the listener reaps them itself (find_ended_child).
int install_listener_handlers();
// Reads the self-pipe without blocking and reports what arrived; a request
// to end outweighs one to reopen the logs.
ListenerSignal take_listener_signal(int signal_fd);
// A descriptor that becomes readable when a child has ended (SIGCHLD is
// blocked and taken through it, so no handler ever runs), or -1. Children
// started by fork_exec get an empty signal mask back.
int child_end_handle();
// Empties the descriptor of child_end_handle without blocking.
void take_child_ends(int fd);
// Prepares the fatal-signal handler: the preformatted line it writes with a
// single write(2), the descriptor it writes to and the directory it enters.
void set_fatal_signal_action(std::string line, int fd, std::string directory);

// Ends the process at once, running no destructor.
[[noreturn]] void exit_now(int status);

}  // namespace quillsrv
