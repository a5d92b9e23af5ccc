// The host services on Linux: descriptors, pipes, waits, sockets, names,
// files, the listener's children and its signals.
#include "server/platform.h"
#include "server/platform_user.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quillsrv {

// ---- errors ---------------------------------------------------------------

int last_error() { return errno; }
void set_last_error(int error) { errno = error; }
// ENOTDIR counts as missing too: it is what the system reports when a parent in the path, such as
// /a/file in /a/file/x, is not a directory.
bool last_error_is_missing() { return errno == ENOENT || errno == ENOTDIR; }
bool last_error_is_interrupt() { return errno == EINTR; }

std::string error_text(int error) {
    char buffer[256];
    // The GNU strerror_r returns its text, which may not be `buffer`.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    return text;
}

// ---- descriptors ----------------------------------------------------------

void close_handle(int fd) {
    if (fd >= 0) close(fd);
}

long read_handle(int fd, void* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = read(fd, buffer, size);
        // A short count is passed on as it is, so a caller that needs an exact number of bytes has
        // to call again.
        if (n >= 0 || errno != EINTR) return n;
    }
}

long write_handle(int fd, const void* buffer, std::size_t size) {
    const char* bytes = static_cast<const char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, bytes + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Bytes already written outweigh the error: if 60 of 100 bytes went out before the
            // failure, the result is 60, and a caller learns of the failure from the short count.
            // With a size of 0 the loop never runs and the result is 0.
            return done > 0 ? static_cast<long>(done) : -1;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long>(done);
}

// The lowest free number from 3 up is taken, so a duplicate never lands on a standard handle that
// happens to be closed.
int duplicate_handle(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }

bool set_inheritable(int fd, bool inheritable) {
    // Close-on-exec is the only descriptor flag: no need to read the others.
    return fcntl(fd, F_SETFD, inheritable ? 0 : FD_CLOEXEC) == 0;
}

// The mode belongs to the open file, not to the number: every duplicate of the descriptor, in
// other processes as well, sees the change. The other status flags are read first so that they
// survive.
bool set_nonblocking(int fd, bool nonblocking) {
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1) return false;
    flags = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

bool make_pipe(int fds[2], int capacity) {
    if (pipe2(fds, O_CLOEXEC) == -1) return false;
    // A refused size is no failure: the pipe works with the capacity it was made with. A capacity
    // of 0 or less asks for no change at all.
    if (capacity > 0) resize_pipe(fds[1], capacity);
    return true;
}

// The kernel rounds the request up to a power of two of pages, so 5000 bytes become 8192 with
// 4096-byte pages. pipe_capacity tells what was really granted.
bool resize_pipe(int fd, int capacity) { return fcntl(fd, F_SETPIPE_SZ, capacity) != -1; }

long pipe_capacity(int fd) { return fcntl(fd, F_GETPIPE_SZ); }

std::int64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The seconds are widened before the multiplication, and the nanoseconds are cut, not rounded:
    // 12 s and 345999999 ns give 12345.
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void sleep_ms(int ms) {
    timespec wait{ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep writes the time still to wait back into the same structure, so an interrupted
    // sleep goes on with the remainder instead of starting over.
    while (nanosleep(&wait, &wait) == -1 && errno == EINTR) {
    }
}

namespace {
// poll until one of `fds` is ready or `timeout_ms` (< 0: no limit) has
// passed, the time already waited counted across interruptions.
int poll_within(pollfd* fds, nfds_t count, int timeout_ms) {
    // The end is fixed once, before the first wait. Restarting the full time-out after each
    // interruption could stretch the wait without limit.
    std::int64_t deadline = timeout_ms < 0 ? -1 : monotonic_ms() + timeout_ms;
    for (;;) {
        int wait = -1;
        if (deadline >= 0) {
            std::int64_t left = deadline - monotonic_ms();
            // A deadline already passed must become 0, since poll takes a negative time as no
            // limit. The descriptors are still looked at once more in that case, so readiness that
            // came with the interruption is not lost.
            wait = left < 0 ? 0 : static_cast<int>(left > INT_MAX ? INT_MAX : left);
        }
        int r = poll(fds, count, wait);
        if (r >= 0 || errno != EINTR) return r;
    }
}
}  // namespace

int wait_for(int fd, IoWait kind, int timeout_ms) {
    // POLLHUP and POLLERR are reported without being asked for, which is how an end or an error
    // counts as ready here.
    pollfd ready{fd, static_cast<short>(kind == IoWait::readable ? POLLIN : POLLOUT), 0};
    int r = poll_within(&ready, 1, timeout_ms);
    return r > 0 ? 1 : r;
}

int wait_for_or_readable(int fd, IoWait kind, int watched, int timeout_ms) {
    pollfd fds[2] = {{fd, static_cast<short>(kind == IoWait::readable ? POLLIN : POLLOUT), 0}, {watched, POLLIN, 0}};
    int r = poll_within(fds, 2, timeout_ms);
    // Both can be ready at once, giving 1 | 2 = 3, so callers have to test bits and not compare
    // for equality. A negative `watched` is skipped by poll and never sets its bit.
    return r > 0 ? (fds[0].revents != 0 ? 1 : 0) | (fds[1].revents != 0 ? 2 : 0) : r;
}

int wait_readable_pair(int first, int second, int timeout_ms) {
    return wait_for_or_readable(first, IoWait::readable, second, timeout_ms);
}

// ---- sockets --------------------------------------------------------------

int socket_create(bool ipv6) { return socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// Switches an on/off option on; there is no way to switch it off through here, which is why
// socket_set_ipv6_only makes its own call.
static bool set_int_option(int fd, int level, int name) {
    int one = 1;
    return setsockopt(fd, level, name, &one, sizeof one) == 0;
}

bool socket_set_reuse_address(int fd) { return set_int_option(fd, SOL_SOCKET, SO_REUSEADDR); }
bool socket_set_keepalive(int fd) { return set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE); }
bool socket_set_no_delay(int fd) { return set_int_option(fd, IPPROTO_TCP, TCP_NODELAY); }

bool socket_set_ipv6_only(int fd, bool only) {
    int value = only ? 1 : 0;
    // Linux takes this option only before the socket is bound, so the call belongs between
    // creating and binding.
    return setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &value, sizeof value) == 0;
}

// The kernel silently lowers the backlog to its configured limit. Asking for at least 4096
// therefore costs nothing and gets past system headers whose SOMAXCONN is as small as 128.
bool socket_listen(int fd) { return listen(fd, SOMAXCONN > 4096 ? SOMAXCONN : 4096) == 0; }

// The system's socket address and ours, both ways. A mapped IPv4 address
// (::ffff:a.b.c.d) becomes the IPv4 address it carries.
static bool from_sockaddr(const sockaddr_storage& in, SocketAddress& out) {
    // The result is cleared before the family is known, so a caller that must keep its old value
    // on failure passes a variable of its own, as socket_accept does.
    out = SocketAddress{};
    if (in.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(in);
        out.address = ntohl(v4.sin_addr.s_addr);
        out.port = ntohs(v4.sin_port);
        return true;
    }
    if (in.ss_family != AF_INET6) return false;
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(in);
    out.port = ntohs(v6.sin6_port);
    const std::uint8_t* bytes = v6.sin6_addr.s6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
        out.address = static_cast<std::uint32_t>(bytes[12]) << 24 | static_cast<std::uint32_t>(bytes[13]) << 16 |
                      static_cast<std::uint32_t>(bytes[14]) << 8 | bytes[15];
        return true;
    }
    // Set for genuine IPv6 only, so a client that came in through a dual-stack socket compares
    // equal in same_address to the same client on an IPv4 socket.
    out.ipv6 = true;
    memcpy(out.address6.data(), bytes, 16);
    return true;
}

static socklen_t to_sockaddr(const SocketAddress& in, sockaddr_storage& out) {
    // Clearing the whole storage leaves the fields not set below, such as IPv6 flow information
    // and scope, at zero. The returned length is that of the family's own structure, which bind
    // and connect are to be given instead of the storage's size.
    out = sockaddr_storage{};
    if (in.ipv6) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
        v6.sin6_family = AF_INET6;
        memcpy(v6.sin6_addr.s6_addr, in.address6.data(), 16);
        v6.sin6_port = htons(static_cast<std::uint16_t>(in.port));
        return sizeof v6;
    }
    auto& v4 = reinterpret_cast<sockaddr_in&>(out);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(in.address);
    v4.sin_port = htons(static_cast<std::uint16_t>(in.port));
    return sizeof v4;
}

int socket_accept(int listen_fd, std::string& client_address, SocketAddress* peer) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // The close-on-exec flag is set by the accept itself, so there is no moment at which a program
    // started meanwhile could inherit the connection.
    int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    SocketAddress client;
    // The address is decoded into a local first: the connection is returned even when its address
    // cannot be read, and the caller's variables then keep their values.
    if (fd >= 0 && from_sockaddr(address, client)) {
        client_address = address_text(client);
        if (peer != nullptr) *peer = client;
    }
    return fd;
}

long socket_receive(int fd, void* buffer, std::size_t size) { return recv(fd, buffer, size, 0); }

long socket_peek(int fd, void* buffer, std::size_t size) {
    // Each peek starts again at the first unread byte, so a caller waiting for more input sees the
    // earlier bytes again. A result of 0 means that the peer has ended its side.
    return recv(fd, buffer, size, MSG_PEEK | MSG_DONTWAIT);
}

bool last_error_is_would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

long socket_send_more(int fd, const void* buffer, std::size_t size, bool more) {
    for (;;) {
        ssize_t n = send(fd, buffer, size, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
        if (n >= 0 || errno != EINTR) return n;
    }
}

long socket_send(int fd, const void* buffer, std::size_t size) {
    for (;;) {
        // Once the limit of socket_set_send_timeout passes with nothing sent, this fails with
        // EAGAIN, which last_error_is_would_block() recognises. A count below `size` is possible
        // too, and the rest is then the caller's to send.
        ssize_t n = send(fd, buffer, size, MSG_NOSIGNAL);
        if (n >= 0 || errno != EINTR) return n;
    }
}

long socket_send_now(int fd, const void* buffer, std::size_t size, bool more) {
    // MSG_DONTWAIT holds for this one call. Setting O_NONBLOCK instead would change the mode for
    // every duplicate of the socket.
    const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0);
    for (;;) {
        ssize_t n = send(fd, buffer, size, flags);
        if (n >= 0 || errno != EINTR) return n;
    }
}

bool last_error_is_not_socket() { return errno == ENOTSOCK; }

// Ends both directions for all duplicates of the socket at once, but the descriptor stays open and
// still has to be closed.
void socket_shutdown(int fd) { shutdown(fd, SHUT_RDWR); }

PeerState socket_peer_state(int fd) {
    pollfd state{fd, POLLRDHUP, 0};
    // A zero time-out makes this a mere look. Nothing to report, or a poll that failed, counts as
    // an open connection.
    if (poll(&state, 1, 0) != 1) return PeerState::open;
    // Tested before the half-close: a reset connection usually shows POLLRDHUP as well and would
    // otherwise pass for a peer that only finished sending.
    if (state.revents & (POLLHUP | POLLERR)) return PeerState::gone;
    return (state.revents & POLLRDHUP) ? PeerState::done_sending : PeerState::open;
}

bool socket_pair(int fds[2]) { return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0; }

bool same_open_file(int a, int b) {
    struct stat first {};
    struct stat second {};
    if (a < 0 || b < 0 || fstat(a, &first) != 0 || fstat(b, &second) != 0) return false;
    // Every socket has an inode of its own, so duplicates of one connection match and two
    // different connections do not.
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

void socket_close_gracefully(int fd, int linger_ms) {
    shutdown(fd, SHUT_WR);
    // Input left unread would make the close reset the connection, and the
    // reset can destroy answer bytes the client has not read yet: drop what
    // is there, and wait for more only while the client is still sending.
    char discard[4096];
    // Stays false until some input has been dropped. A client that had nothing under way thus
    // costs no waiting at all.
    bool sending = false;
    std::int64_t deadline = monotonic_ms() + linger_ms;
    // The deadline is looked at only when the socket is empty, so a client that sends without
    // pause is bounded by the rounds instead: 512 of 4096 bytes, at most 2 MiB.
    for (int rounds = 0; rounds < 512; ++rounds) {
        ssize_t n = recv(fd, discard, sizeof discard, MSG_DONTWAIT);
        if (n > 0) {
            sending = true;
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || !sending) break;
        std::int64_t left = deadline - monotonic_ms();
        // The remaining time must be checked here, because wait_for takes a negative one as no
        // limit.
        if (left <= 0 || wait_for(fd, IoWait::readable, static_cast<int>(left)) != 1) break;
    }
    close(fd);
}

void socket_set_send_timeout(int fd, int seconds) {
    // A time-out of zero means no limit to the kernel, so 0 and negative seconds both remove the
    // bound.
    timeval limit{seconds > 0 ? seconds : 0, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

static bool socket_address_of(int fd, SocketAddress& out, bool peer) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                 : getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return r == 0 && from_sockaddr(address, out);
}

bool socket_local_address(int fd, SocketAddress& out) { return socket_address_of(fd, out, false); }
bool socket_peer_address(int fd, SocketAddress& out) { return socket_address_of(fd, out, true); }

bool socket_bind_address(int fd, const SocketAddress& local) {
    sockaddr_storage address;
    socklen_t length = to_sockaddr(local, address);
    return bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
}

int socket_create_bound(const SocketAddress& local) {
    int fd = socket_create(local.ipv6);
    if (fd == -1) return -1;
    if (!socket_bind_address(fd, local)) {
        // The close may overwrite errno, and the caller needs the reason the bind failed.
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool socket_connect(int fd, const SocketAddress& remote, int timeout_ms) {
    sockaddr_storage address;
    socklen_t length = to_sockaddr(remote, address);
    // In non-blocking mode connect returns at once with EINPROGRESS, and the wait below can then
    // keep to the caller's limit instead of the kernel's much longer one.
    set_nonblocking(fd, true);
    int r = connect(fd, reinterpret_cast<sockaddr*>(&address), length);
    bool connected = r == 0;
    if (r == -1 && errno == EINPROGRESS && wait_for(fd, IoWait::writable, timeout_ms) == 1) {
        // Becoming writable only says that the attempt is over. Whether it succeeded or, say, was
        // refused stands in SO_ERROR.
        int error = 0;
        socklen_t length = sizeof error;
        connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    // The socket is left in blocking mode whatever it was before. After a failure it is still open
    // and belongs to the caller.
    set_nonblocking(fd, false);
    return connected;
}

// Written by hand: every request writes its client's address, and the
// library's formatter costs more than the digits.
std::string dotted_address(std::uint32_t address) {
    char text[INET_ADDRSTRLEN];
    char* p = text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned byte = (address >> shift) & 0xffU;
        if (byte >= 100) *p++ = static_cast<char>('0' + byte / 100);
        // The test also holds from 100 up, which keeps an inner zero: 105 gives 1, then 105 / 10 %
        // 10 = 0, then 5. A byte of 7 gives its single digit.
        if (byte >= 10) *p++ = static_cast<char>('0' + byte / 10 % 10);
        *p++ = static_cast<char>('0' + byte % 10);
        if (shift > 0) *p++ = '.';
    }
    return std::string(text, static_cast<std::size_t>(p - text));
}

std::string address_text(const SocketAddress& address) {
    if (!address.ipv6) return dotted_address(address.address);
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, address.address6.data(), text, sizeof text);
    return text;
}

bool parse_numeric_address(std::string_view text, SocketAddress& out) {
    char copy[INET6_ADDRSTRLEN + 1];
    // The view need not be terminated, but inet_pton needs a terminated string, so the text is
    // copied. Anything too long for an address is turned away before the copy.
    if (text.empty() || text.size() >= sizeof copy) return false;
    memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    out = SocketAddress{};
    in_addr v4{};
    if (inet_pton(AF_INET, copy, &v4) == 1) {
        out.address = ntohl(v4.s_addr);
        return true;
    }
    if (inet_pton(AF_INET6, copy, out.address6.data()) != 1) return false;
    out.ipv6 = true;
    return true;
}

bool same_address(const SocketAddress& a, const SocketAddress& b) {
    // The family decides which field counts; the other one is unused and is not compared.
    return a.ipv6 == b.ipv6 && (a.ipv6 ? a.address6 == b.address6 : a.address == b.address);
}

// ---- names ----------------------------------------------------------------

std::string local_host_name() {
    char name[128] = {};
    // One byte of the zeroed array is withheld from the call, so the name is terminated even when
    // the system had to cut it.
    if (gethostname(name, sizeof name - 1) == -1) return "";
    return name;
}

bool lookup_host_by_name(const std::string& name, std::string& official,
                         std::vector<std::string>& aliases, std::vector<std::uint32_t>& addresses,
                         std::vector<std::array<std::uint8_t, 16>>& addresses6) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver would list every address several times, once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
    official = found->ai_canonname != nullptr ? found->ai_canonname : name;
    aliases.clear();
    if (official != name) aliases.push_back(name);
    addresses.clear();
    addresses6.clear();
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
            addresses.push_back(ntohl(in->sin_addr.s_addr));
        } else if (a->ai_family == AF_INET6) {
            auto* in = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
            std::array<std::uint8_t, 16> bytes;
            memcpy(bytes.data(), in->sin6_addr.s6_addr, 16);
            addresses6.push_back(bytes);
        }
    }
    freeaddrinfo(found);
    return true;
}

bool lookup_host_by_address(const SocketAddress& address, std::string& name) {
    sockaddr_storage in;
    socklen_t length = to_sockaddr(address, in);
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes an address without a registered name a failure; otherwise the library
    // would return the address digits as if they were a name.
    if (getnameinfo(reinterpret_cast<sockaddr*>(&in), length, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return false;
    name = host;
    return true;
}

// ---- files ----------------------------------------------------------------

static void fill_status(const struct stat& st, FileStatus& out) {
    out.is_directory = S_ISDIR(st.st_mode);
    out.is_regular = S_ISREG(st.st_mode);
    // Any of the three execute bits is enough. This does not tell whether this process itself may
    // run the file.
    out.is_executable = (st.st_mode & 0111) != 0;
    out.size = st.st_size;
    out.modified = st.st_mtime;
    out.owner = st.st_uid;
}

int file_status(const std::string& path, FileStatus& out) {
    struct stat st {};
    if (stat(path.c_str(), &st) == -1) return -1;
    fill_status(st, out);
    return 0;
}

bool is_symbolic_link(const std::string& path, unsigned& owner) {
    struct stat st {};
    // lstat looks at the link itself where stat would follow it. `owner` is left alone unless
    // there is a link.
    if (lstat(path.c_str(), &st) == -1 || !S_ISLNK(st.st_mode)) return false;
    owner = st.st_uid;
    return true;
}

int open_for_reading(const std::string& path) {
    for (;;) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

int open_for_append(const std::string& path) {
    // With O_APPEND every write goes to the current end of the file, so processes sharing a log do
    // not overwrite each other's lines. The mode matters only when the file is created, and the
    // umask can still take bits away.
    return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
}

int open_for_writing(const std::string& path) {
    return open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644);
}

bool reopen_for_append(int fd, const std::string& path) {
    int fresh = open_for_append(path);
    if (fresh == -1) return false;
    // dup3 swaps the file under the number in one step, so no other open can grab `fd` in between.
    // It refuses two equal numbers, which happens when `fd` was closed and the open above received
    // that very number.
    bool moved = fresh == fd || dup3(fresh, fd, O_CLOEXEC) != -1;
    int error = errno;
    if (fresh != fd) close(fresh);
    errno = error;
    return moved;
}

bool read_directory(const std::string& path, std::vector<std::string>& names) {
    DIR* dir = opendir(path.c_str());
    // The entries are added to whatever `names` already holds; a caller reusing a vector has to
    // clear it first.
    if (dir == nullptr) return false;
    while (dirent* entry = readdir(dir)) names.emplace_back(entry->d_name);
    closedir(dir);
    return true;
}

bool change_directory(const std::string& path) { return chdir(path.c_str()) == 0; }

std::string executable_path() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "";
    // readlink writes no terminator, so the length has to come from its return value.
    return std::string(path, static_cast<std::size_t>(n));
}

long splice_to_pipe(int source_fd, int pipe_fd, std::size_t size) {
    for (;;) {
        // The null offsets make splice use and advance a file source's own offset, so the next
        // call goes on where this one stopped. The count can be smaller than asked.
        ssize_t n = splice(source_fd, nullptr, pipe_fd, nullptr, size, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n >= 0 || errno != EINTR) return n;
    }
}

long splice_pipe_to_socket(int pipe_fd, int socket_fd, std::size_t size, bool more) {
    // A blocking splice would hold the pipe while it waits for the socket,
    // and every write into the pipe would wait with it, past any alarm.
    unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK | (more ? SPLICE_F_MORE : 0);
    for (;;) {
        ssize_t n = splice(pipe_fd, nullptr, socket_fd, nullptr, size, flags);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        // EAGAIN is taken to mean a full socket because the caller promises a pipe that holds data
        // or has ended. With an empty pipe still open for writing, the wait below would return at
        // once and the loop would turn without moving anything.
        if (errno != EAGAIN) return -1;
        // The socket is full: wait for room as long as a blocking send would.
        timeval limit{};
        socklen_t length = sizeof limit;
        int wait_ms = -1;
        // A stored limit of zero means none and keeps wait_ms at -1. Otherwise 2 s and 500000 µs
        // become 2500 ms, and from 2147483 seconds on the value is capped, since the product would
        // no longer fit an int.
        if (getsockopt(socket_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, &length) == 0 &&
            (limit.tv_sec > 0 || limit.tv_usec > 0))
            wait_ms = limit.tv_sec >= INT_MAX / 1000 ? INT_MAX
                                                     : static_cast<int>(limit.tv_sec * 1000 + limit.tv_usec / 1000);
        if (wait_for(socket_fd, IoWait::writable, wait_ms) != 1) {
            // A wait that ran out looks to the caller just like a blocking send whose time-out
            // passed.
            errno = EAGAIN;
            return -1;
        }
    }
}

namespace {
// Splices the pipe to the socket, made non-blocking for the moves (once for
// all of them: SPLICE_F_NONBLOCK spares the wait on the pipe only, and a
// blocking socket without room would still wait, up to its send time-out),
// up to `size` bytes a move, until `limit` bytes (-1: no limit) have gone
// (1), the pipe has ended (0) or a move fails (-1, errno kept). `moved`
// grows by the bytes moved.
int splice_to_socket_without_waiting(int pipe_fd, int socket_fd, std::size_t size, long long limit,
                                     long long& moved) {
    // These flags are shared with every duplicate of the socket, so they are changed only when
    // needed and put back before returning. If they cannot be read, they are left alone.
    const int flags = fcntl(socket_fd, F_GETFL);
    const bool was_blocking = flags != -1 && (flags & O_NONBLOCK) == 0;
    if (was_blocking) fcntl(socket_fd, F_SETFL, flags | O_NONBLOCK);
    int result = 1;
    // With 10000 bytes to move and a first splice that takes 6000, the next asks for the remaining
    // 4000 and the loop ends with 1. A limit of 0 moves nothing and also gives 1.
    for (long long left = limit; limit < 0 || left > 0;) {
        std::size_t move = limit < 0 ? size : static_cast<std::size_t>(std::min<long long>(left, size));
        ssize_t n = splice(pipe_fd, nullptr, socket_fd, nullptr, move, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
            moved += n;
            left -= n;
            continue;
        }
        if (n == -1 && errno == EINTR) continue;
        result = n == 0 ? 0 : -1;
        break;
    }
    // Restoring the flags may change errno, which the callers examine to tell a full socket from a
    // lost client.
    const int error = errno;
    if (was_blocking) fcntl(socket_fd, F_SETFL, flags);
    errno = error;
    return result;
}
}  // namespace

int drain_pipe_to_socket_now(int pipe_fd, int socket_fd, std::size_t size, long long& moved) {
    // Without a limit the result is never 1. An empty pipe whose writer is still open also stops
    // the moves with EAGAIN.
    return splice_to_socket_without_waiting(pipe_fd, socket_fd, size, -1, moved);
}

bool send_pipe_contents_now(int pipe_fd, int socket_fd, long long& moved) {
    // The amount is fixed here: bytes a writer adds during the moves stay in the pipe for a later
    // call. An empty pipe, or one whose count cannot be read, counts as done with nothing moved.
    const long held = pipe_bytes_waiting(pipe_fd);
    if (held <= 0) return true;
    return splice_to_socket_without_waiting(pipe_fd, socket_fd, static_cast<std::size_t>(held), held, moved) == 1;
}

// These numbers have many other meanings, EINVAL above all, so the answer is useful only directly
// after a failed splice.
bool last_error_is_unsupported() { return errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP; }

long pipe_bytes_waiting(int pipe_fd) {
    int count = 0;
    if (ioctl(pipe_fd, FIONREAD, &count) == -1) return -1;
    return count;
}

long long remaining_file_bytes(int fd) {
    struct stat st {};
    if (fstat(fd, &st) == -1 || !S_ISREG(st.st_mode)) return -1;
    off_t at = lseek(fd, 0, SEEK_CUR);
    if (at == -1) return -1;
    // An offset beyond the end, as after the file was cut short, gives 0 and not a negative count.
    // A file of 1000 bytes read up to 400 gives 600.
    return st.st_size > at ? st.st_size - at : 0;
}

bool seek_handle(int fd, long long offset) { return lseek(fd, static_cast<off_t>(offset), SEEK_SET) != -1; }

// ---- threads --------------------------------------------------------------

namespace {
// The thread reads what to run from its handle: nothing is allocated for
// it, so that a thread which allocates nothing itself gets no memory arena
// of its own (the pump).
void* run_thread(void* handle) {
    const ThreadHandle& h = *static_cast<ThreadHandle*>(handle);
    h.body(h.argument);
    return nullptr;
}
}  // namespace

namespace {
// The process's few threads (the pump, the copier of scripts' errors, the
// request-body feeder) run on stacks of its own memory: a stack the library
// maps costs a map, a guard and, when the thread ends, a release that the
// kernel has to make known to every processor the process ran on. A stack is
// free again once its thread has been joined.
constexpr int own_stack_count = 4;
// A thread body has to keep its frames within this size, since the library puts no guard area
// around a stack it was handed.
constexpr std::size_t own_stack_size = 128 * 1024;
alignas(64) char own_stacks[own_stack_count][own_stack_size];
// Plain flags without a lock: threads have to be started and joined from one thread at a time.
bool own_stack_taken[own_stack_count];

int take_own_stack() {
    for (int k = 0; k < own_stack_count; ++k) {
        if (own_stack_taken[k]) continue;
        own_stack_taken[k] = true;
        return k;
    }
    return -1;
}

void release_own_stack(ThreadHandle& thread) {
    // Called only once the thread has ended or was never created, as the next thread may get the
    // stack at once. Setting the index to -1 makes a second release do nothing.
    if (thread.stack >= 0) own_stack_taken[thread.stack] = false;
    thread.stack = -1;
}
}  // namespace

bool start_thread(void (*body)(void*), void* argument, ThreadHandle& out) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    out.stack = take_own_stack();
    // When all own stacks are in use, the library maps one of 256 KiB instead, so a fifth thread
    // still starts.
    if (out.stack >= 0) pthread_attr_setstack(&attributes, own_stacks[out.stack], own_stack_size);
    else pthread_attr_setstacksize(&attributes, 256 * 1024);
    // Both fields have to be in place before pthread_create, because the new thread may read them
    // before that call returns.
    out.body = body;
    out.argument = argument;
    pthread_t id;
    int r = pthread_create(&id, &attributes, run_thread, &out);
    pthread_attr_destroy(&attributes);
    // pthread_create returns its error number and does not set errno, so it is copied there for
    // last_error().
    if (r != 0) {
        release_own_stack(out);
        errno = r;
        return false;
    }
    out.id = id;
    out.started = true;
    return true;
}

void join_thread(ThreadHandle& thread) {
    // Joining the same thread twice is undefined in the library. The flag makes a repeated call,
    // or one for a thread that never started, return at once.
    if (!thread.started) return;
    pthread_join(static_cast<pthread_t>(thread.id), nullptr);
    thread.started = false;
    release_own_stack(thread);
}

bool join_thread_within(ThreadHandle& thread, int ms) {
    if (!thread.started) return true;
    timespec until{};
    // The timed join expects an absolute time of the wall clock, so the monotonic clock used for
    // the other waits cannot serve here.
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += (ms % 1000) * 1000000L;
    // The library refuses nanoseconds of a full second or more. 900000000 ns plus 250 ms makes
    // 1150000000, which becomes one second more and 150000000; both parts are below a second, so
    // one carry is enough.
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    // On a time-out the handle stays started and its stack stays taken, because the thread is
    // still running on it. A later join has to follow.
    if (pthread_timedjoin_np(static_cast<pthread_t>(thread.id), nullptr, &until) != 0) return false;
    thread.started = false;
    release_own_stack(thread);
    return true;
}

// ---- processes ------------------------------------------------------------

int current_process_id() { return getpid(); }

bool find_ended_child(int& pid, bool& by_signal) {
    siginfo_t info{};
    for (;;) {
        // WNOWAIT leaves the child unreaped, so the same child is found again on every call until
        // someone reaps it.
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
        if (errno != EINTR) return false;
    }
    // With WNOHANG the call also succeeds when no child has ended. The zeroed pid is what tells
    // the two apart.
    if (info.si_pid == 0) return false;
    pid = info.si_pid;
    by_signal = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
    return true;
}


namespace {
// The state letter, parent and session of process `pid` from its stat
// line, or false when it has gone.
bool process_status(const char* pid, char& state, int& ppid, long& session) {
    char path[64] = "/proc/";
    std::size_t length = strlen(path);
    // The bound keeps six bytes free for "/stat" and its terminator, so pid 1234 gives
    // /proc/1234/stat.
    for (const char* c = pid; *c != '\0' && length + 6 < sizeof path; ++c) path[length++] = *c;
    memcpy(path + length, "/stat", 6);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) return false;
    char line[512];
    // The wanted fields stand at the start of the line, so one read of its first 511 bytes is
    // enough.
    ssize_t n = read(fd, line, sizeof line - 1);
    close(fd);
    if (n <= 0) return false;
    line[n] = '\0';
    // "pid (name) state ppid pgrp session ...": the name may hold anything,
    // so the fields are counted from its last ')'.
    char* end = strrchr(line, ')');
    if (end == nullptr) return false;
    int group = 0;
    // For "42 (a) b) S 7 42 40" the scan starts behind the last parenthesis and yields state S,
    // parent 7 and session 40. The group is read only to get past it, and a line with fewer than
    // four fields is refused.
    return sscanf(end + 1, " %c %d %d %ld", &state, &ppid, &group, &session) == 4;
}
}  // namespace

bool descends_from_this_process(int pid) {
    const int self = getpid();
    // Deeper than any tree of this server's processes; a loop of parents
    // cannot happen, but a bound costs nothing.
    for (int depth = 0; depth < 256 && pid > 1; ++depth) {
        char number[16];
        snprintf(number, sizeof number, "%d", pid);
        char state = 0;
        int ppid = 0;
        long session = 0;
        // A process on the way up that has gone breaks the chain, and the answer is then no.
        if (!process_status(number, state, ppid, session)) return false;
        if (ppid == self) return true;
        // Climbs one generation. Reaching pid 1 or 0 ends the loop, as this process was not among
        // the ancestors.
        pid = ppid;
    }
    return false;
}

int signal_sessions(std::span<const int> sessions, SessionSignal signal) {
    if (sessions.empty()) return 0;
    DIR* dir = opendir("/proc");
    if (dir == nullptr) return 0;
    // Signal number 0 stands for counting only; no kill is made with it below.
    const int number = signal == SessionSignal::kill ? SIGKILL : signal == SessionSignal::terminate ? SIGTERM : 0;
    int found = 0;
    while (dirent* entry = readdir(dir)) {
        // Only the entries of /proc that are named by a number are processes.
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        char state = 0;
        int ppid = 0;
        long session = 0;
        if (!process_status(entry->d_name, state, ppid, session) || state == 'Z' || state == 'X') continue;
        const long pid = atol(entry->d_name);
        bool ours = false;
        // A leader of 0 or 1 in the list never matches, or unused entries would select kernel
        // threads and init. The comparison with the pid itself catches a child that has not yet
        // opened its session.
        for (int leader : sessions) ours = ours || (leader > 1 && (session == leader || pid == leader));
        if (!ours) continue;
        ++found;
        // The process may have ended since its line was read, so a failed kill is ignored and the
        // process still counts. The walk is a snapshot: one forked meanwhile can be missed.
        if (number != 0) kill(static_cast<pid_t>(pid), number);
    }
    closedir(dir);
    return found;
}

void terminate_process(int pid) {
    // kill gives 0 and negative numbers a wider meaning, the caller's own group or every process,
    // so they must not get through.
    if (pid > 0) kill(pid, SIGTERM);
}

// ---- signals --------------------------------------------------------------

void ignore_broken_pipe() {
    // An ignored signal, unlike a handled one, stays ignored across an exec. It is noted so that
    // started programs can get its default back.
    note_signal_disposition(SIGPIPE);
    signal(SIGPIPE, SIG_IGN);
}

namespace {
int signal_pipe_write = -1;
// The fatal handler's work, prepared beforehand so that it only calls
// async-signal-safe functions.
std::string fatal_line;
int fatal_fd = -1;
std::string fatal_directory;

void on_listener_signal(int number) {
    // The handler can run between a failed call and the reading of its errno, which the write
    // below may change.
    int saved = errno;
    char code = number == SIGHUP ? 'h' : 't';
    if (signal_pipe_write >= 0) {
        // The pipe does not block, so if it is full the byte is dropped and the handler returns.
        // Unread bytes are waiting in that case, and the listener wakes anyway.
        ssize_t ignored = write(signal_pipe_write, &code, 1);
        (void)ignored;
    }
    errno = saved;
}

void on_fatal_signal(int) {
    if (fatal_fd >= 0 && !fatal_line.empty()) {
        ssize_t ignored = write(fatal_fd, fatal_line.data(), fatal_line.size());
        (void)ignored;
    }
    // Where core files are named relative to the current directory, the dump of the abort below
    // lands here.
    if (!fatal_directory.empty()) {
        int ignored = chdir(fatal_directory.c_str());
        (void)ignored;
    }
    signal(SIGABRT, SIG_DFL);
    abort();
}
}  // namespace

void set_fatal_signal_action(std::string line, int fd, std::string directory) {
    // The handler reads these values without a lock. An empty line, a negative descriptor or an
    // empty directory leaves out the step that needs it.
    fatal_line = std::move(line);
    fatal_fd = fd;
    fatal_directory = std::move(directory);
}

int install_listener_handlers() {
    int fds[2];
    // Both ends are non-blocking: the handler must not get stuck on a full pipe, and
    // take_listener_signal relies on an empty one to end its loop.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == -1) return -1;
    // Set before the handlers are installed, since a signal arriving with the value still at -1
    // would leave no trace.
    signal_pipe_write = fds[1];
    struct sigaction action {};
    action.sa_handler = on_listener_signal;
    sigemptyset(&action.sa_mask);
    // Most interrupted calls then resume by themselves. poll does not, which is why poll_within
    // repeats it.
    action.sa_flags = SA_RESTART;
    for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) {
        note_signal_disposition(s);
        sigaction(s, &action, nullptr);
    }
    note_signal_disposition(SIGSEGV);
    struct sigaction fatal {};
    fatal.sa_handler = on_fatal_signal;
    sigemptyset(&fatal.sa_mask);
    // The handler is removed as it is entered, so a second fault inside it ends the process
    // instead of looping.
    fatal.sa_flags = SA_RESETHAND;
    sigaction(SIGSEGV, &fatal, nullptr);
    return fds[0];
}

ListenerSignal take_listener_signal(int signal_fd) {
    ListenerSignal result = ListenerSignal::none;
    char codes[64];
    for (;;) {
        ssize_t n = read(signal_fd, codes, sizeof codes);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            // A reopen request never replaces a request to end: the bytes h, t, h give
            // reopen_logs, then terminate, and the last h changes nothing. Repeated signals merge
            // into one answer.
            if (codes[i] == 'h' && result == ListenerSignal::none) result = ListenerSignal::reopen_logs;
            if (codes[i] == 't') result = ListenerSignal::terminate;
        }
    }
    return result;
}

int child_end_handle() {
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    // Blocked before the descriptor exists: a child that ends in between
    // leaves its signal pending, and the descriptor reports it.
    if (sigprocmask(SIG_BLOCK, &child, nullptr) == -1) return -1;
    int fd = signalfd(-1, &child, SFD_NONBLOCK | SFD_CLOEXEC);
    // Without the descriptor the signal must not stay blocked, so the mask is undone, keeping the
    // error number of the failed call.
    if (fd == -1) {
        int error = errno;
        sigprocmask(SIG_UNBLOCK, &child, nullptr);
        errno = error;
    }
    return fd;
}

void take_child_ends(int fd) {
    signalfd_siginfo records[16];
    // Pending signals of one kind merge, so one record may stand for several ended children. The
    // records are thrown away, and the caller has to ask find_ended_child until it finds none. A
    // negative descriptor does nothing.
    while (fd >= 0 && read(fd, records, sizeof records) > 0) {
    }
}

// Skips exit handlers and the flushing of stdio buffers too, so output still held there is
// dropped.
[[noreturn]] void exit_now(int status) { _exit(status); }

}  // namespace quillsrv
