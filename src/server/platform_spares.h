// Host services of the spare-process model: memory shared by the listener
// and its processes, waiting for a connection beside other spares, a copy
// of a process without exec, and the reaping of adopted processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/platform.h"

namespace quillsrv {

// Creates `size` bytes of zeroed memory that the processes holding the
// returned descriptor (close-on-exec) can map; the mapping goes to
// `mapping`. -1 on failure.
int shared_memory_create(std::size_t size, void*& mapping);
// Maps the shared memory of `fd` (its whole size, reported in `size`);
// nullptr on failure.
void* shared_memory_map(int fd, std::size_t& size);

// What ended a spare's wait.
enum class SpareWait { connection, retired, failed };
// Waits until a connection can be accepted on `listen_fd` (non-blocking,
// shared with other waiting processes, of which one is woken), or until
// `retire_fd` reports the end of its pipe. `poller` keeps the wait's state
// between calls (-1 at first); a process made by fork_copy may use the one
// it inherited. On `connection`, `socket` is the accepted connection
// (close-on-exec), `client_address` its peer's address text (empty when
// it cannot be read) and `peer` that address.
SpareWait wait_for_connection(int listen_fd, int retire_fd, int& poller, int& socket,
                              std::string& client_address, SocketAddress& peer);

// A connected pair of local datagram sockets (close-on-exec): a spare hands
// the listener a connection over it. False on failure.
bool handover_pair(int fds[2]);
// Sends the descriptor `fd` and `text` (at most 255 bytes) as one message
// without waiting; false when it could not be sent.
bool send_connection(int channel, int fd, std::string_view text);
// Takes one connection sent with send_connection without waiting: its
// descriptor (close-on-exec) and text. False when none is waiting.
bool receive_connection(int channel, int& fd, std::string& text);

// A copy of the calling process, which must have one thread: returns 0 in
// the copy, its pid in the caller, -1 on failure. Like every process the
// listener starts, the copy makes a session of its own only before its
// first script (end_started_programs_with_process).
int fork_copy();

// Replaces this process by the program, keeping `keep_fd` open across the
// exec; returns only when the exec failed.
void exec_keeping(const char* path, char* const argv[], int keep_fd);

// Makes this process the one that adopts its descendants whose parents end
// (instead of the system's first process), so that it can reap them.
bool adopt_orphans();

// Reaps the ended child `pid`, found by find_ended_child (platform.h), which
// leaves the pid taken until the caller has forgotten it.
void reap_child(int pid);

// Reads the system's time zone the first time; later only looks whether
// its file has changed (one file status) and reads it again if so. A spare
// reads it while it waits, so that its connection pays only the look.
void refresh_time_zone();

// What identifies a file's content: a replaced or rewritten file differs.
struct FileIdentity {
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = 0, modified_ns = 0, changed_ns = 0;
};
// False when the file cannot be looked at.
bool file_identity(const std::string& path, FileIdentity& out);
// The same for the file open on `fd`.
bool handle_identity(int fd, FileIdentity& out);
bool operator==(const FileIdentity& a, const FileIdentity& b);
// Nanoseconds since the epoch, of the clock that file times are taken from.
std::int64_t file_clock_ns();

// Waits until one of `count` descriptors is readable: bit k for fds[k]
// (at most 8; one of -1 is not watched); 0 on time-out (`timeout_ms` < 0:
// none), -1 on failure.
int wait_readable_any(const int* fds, int count, int timeout_ms);

}  // namespace quillsrv
