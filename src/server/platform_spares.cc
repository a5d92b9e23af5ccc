// The spare-process model's host services on Linux.
#include "server/platform_spares.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

namespace quillsrv {

// Wraps the Linux calls by which spare processes share memory, wait for work, pass connections on
// and get reaped. A waiting process sleeps in epoll on the listening socket and a retire
// descriptor, and comes back with an accepted connection or the word to retire. A connection
// travels between processes as one datagram, its descriptor in the control part and its text in
// the data; sender and receiver build that message with the same helper and must agree on how
// empty text is written. The remaining functions keep little or no state and mostly report failure
// by their return value.
int shared_memory_create(std::size_t size, void*& mapping) {
    int fd = memfd_create("quillsrv-spares", MFD_CLOEXEC);
    if (fd == -1) return -1;
    if (ftruncate(fd, static_cast<off_t>(size)) == -1) {
        close(fd);
        return -1;
    }
    void* at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED) {
        close(fd);
        return -1;
    }
    // Set only on success, so a failed call leaves the caller's pointer as it was.
    mapping = at;
    return fd;
}

void* shared_memory_map(int fd, std::size_t& size) {
    struct stat status {};
    // An empty object is refused here because mmap rejects a length of zero.
    if (fstat(fd, &status) == -1 || status.st_size <= 0) return nullptr;
    size = static_cast<std::size_t>(status.st_size);
    void* at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return at == MAP_FAILED ? nullptr : at;
}

// The poller is built on the first call and reused afterwards, so later waits skip the
// registration. The outputs for a connection count only when the result is `connection`.
SpareWait wait_for_connection(int listen_fd, int retire_fd, int& poller, int& socket,
                              std::string& client_address, SocketAddress& peer) {
    if (poller < 0) {
        // Each waiting process has a poller of its own, and the listening
        // socket is exclusive in it: a connection wakes one spare, not all.
        poller = epoll_create1(EPOLL_CLOEXEC);
        if (poller == -1) return SpareWait::failed;
        epoll_event listen_event{};
        listen_event.events = EPOLLIN | EPOLLEXCLUSIVE;
        listen_event.data.fd = listen_fd;
        // Registered without EPOLLEXCLUSIVE, so the end of the pipe wakes every process waiting on
        // it. The hang-up is reported even though only EPOLLIN is asked for.
        epoll_event retire_event{};
        retire_event.events = EPOLLIN;
        retire_event.data.fd = retire_fd;
        if (epoll_ctl(poller, EPOLL_CTL_ADD, listen_fd, &listen_event) == -1 ||
            epoll_ctl(poller, EPOLL_CTL_ADD, retire_fd, &retire_event) == -1) {
            close(poller);
            // Back to -1, so that the next call builds a new poller instead of using a closed
            // descriptor.
            poller = -1;
            return SpareWait::failed;
        }
    }
    for (;;) {
        epoll_event events[2];
        int n = epoll_wait(poller, events, 2, -1);
        if (n == -1) {
            if (errno == EINTR) continue;
            return SpareWait::failed;
        }
        // Looked at before accepting: when both descriptors are ready, retiring wins and the
        // connection stays in the queue for another process.
        for (int k = 0; k < n; ++k)
            if (events[k].data.fd == retire_fd) return SpareWait::retired;
        // Accepted as the other model's listener accepts: the client's
        // address reads the same (a mapped IPv4 address as the IPv4 one)
        // for the limit per client and the trusted proxies.
        client_address.clear();
        int fd = socket_accept(listen_fd, client_address, &peer);
        if (fd == -1) {
            // Another spare was quicker, or the client has gone already.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
            return SpareWait::failed;
        }
        socket = fd;
        return SpareWait::connection;
    }
}

// Datagrams keep message borders, so one receive takes exactly one connection with its own text.
bool handover_pair(int fds[2]) { return socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) == 0; }

namespace {
// A message of one part with room for one descriptor.
constexpr std::size_t descriptor_room = CMSG_SPACE(sizeof(int));
// The message only points at `part` and `control`, so both must outlive its use. `control` is a
// reference to an array, which makes sizeof give the full room and not the size of a pointer.
msghdr one_part_message(iovec& part, char (&control)[descriptor_room]) {
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    return message;
}
}  // namespace

// The caller's `fd` stays open here whether or not the message was sent; closing it is left to the
// caller.
bool send_connection(int channel, int fd, std::string_view text) {
    char data[256] = {};
    // Longer text is cut: 300 bytes are sent as the first 255.
    std::size_t size = text.size() < sizeof data ? text.size() : sizeof data - 1;
    memcpy(data, text.data(), size);
    // Empty text goes out as a single NUL byte, so the message has at least one byte of data;
    // receive_connection turns it back into empty text.
    iovec part{data, size == 0 ? 1 : size};
    alignas(cmsghdr) char control[descriptor_room] = {};
    msghdr message = one_part_message(part, control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(header), &fd, sizeof fd);
    for (;;) {
        // A full queue fails with EAGAIN and gives false at once; only an interrupted call is
        // repeated.
        if (sendmsg(channel, &message, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return true;
        if (errno != EINTR) return false;
    }
}

bool receive_connection(int channel, int& fd, std::string& text) {
    char data[256];
    iovec part{data, sizeof data};
    alignas(cmsghdr) char control[descriptor_room] = {};
    msghdr message = one_part_message(part, control);
    ssize_t n = -1;
    for (;;) {
        // MSG_CMSG_CLOEXEC marks the descriptor as it arrives, leaving no moment in which an exec
        // could inherit it.
        n = recvmsg(channel, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n >= 0 || errno != EINTR) break;
    }
    if (n < 0) return false;
    // Stays -1 if the message carries no descriptor, and the result is then false although a
    // message was taken.
    fd = -1;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header))
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) memcpy(&fd, CMSG_DATA(header), sizeof fd);
    text.assign(data, static_cast<std::size_t>(n));
    if (text.size() == 1 && text[0] == '\0') text.clear();
    return fd >= 0;
}

// Without the C library's bookkeeping for a fork beside other threads
// (handlers, locks reset in the copy): with one thread there is nothing to
// guard, and each of its writes would cost both processes a page copy.
int fork_copy() { return _Fork(); }

// The descriptor's close-on-exec flag is lifted only for the attempt and set again if execv
// returns.
void exec_keeping(const char* path, char* const argv[], int keep_fd) {
    if (!set_inheritable(keep_fd, true)) return;
    execv(path, argv);
    // Saved because set_inheritable may overwrite the errno that tells the caller why the exec
    // failed.
    int error = errno;
    set_inheritable(keep_fd, false);
    errno = error;
}

bool adopt_orphans() { return prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

void reap_child(int pid) {
    int status = 0;
    // WNOHANG keeps the caller from blocking if the child is still running; it is then not reaped.
    waitpid(pid, &status, WNOHANG);
}

void refresh_time_zone() { tzset(); }

namespace {
std::int64_t nanoseconds(const timespec& time) {
    // Widened before multiplying, so the product is computed in 64 bits: 2 s and 5 ns give
    // 2000000005.
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

void take_identity(const struct stat& status, FileIdentity& out) {
    out.device = status.st_dev;
    out.inode = status.st_ino;
    out.size = status.st_size;
    out.modified_ns = nanoseconds(status.st_mtim);
    // The change time also moves when a file is rewritten and its modification time is then set
    // back, so such a rewrite still shows.
    out.changed_ns = nanoseconds(status.st_ctim);
}
}  // namespace

bool file_identity(const std::string& path, FileIdentity& out) {
    struct stat status {};
    if (stat(path.c_str(), &status) == -1) return false;
    take_identity(status, out);
    return true;
}

// Describes the open file itself, even if its path has since come to name another one.
bool handle_identity(int fd, FileIdentity& out) {
    struct stat status {};
    if (fstat(fd, &status) == -1) return false;
    take_identity(status, out);
    return true;
}

bool operator==(const FileIdentity& a, const FileIdentity& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified_ns == b.modified_ns &&
           a.changed_ns == b.changed_ns;
}

std::int64_t file_clock_ns() {
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

// Any event sets the bit, hang-up and error included, so a set bit means a read is worth trying,
// not that data is there. With fds[0] and fds[2] ready the result is 1 | 4 = 5.
int wait_readable_any(const int* fds, int count, int timeout_ms) {
    pollfd set[8];
    if (count > 8) count = 8;
    // poll skips negative descriptors and leaves their revents at 0, so an entry of -1 keeps its
    // place and the bit numbers still match `fds`.
    for (int k = 0; k < count; ++k) set[k] = {fds[k], POLLIN, 0};
    for (;;) {
        int r = poll(set, static_cast<nfds_t>(count), timeout_ms);
        if (r == 0) return 0;
        if (r > 0) {
            int bits = 0;
            for (int k = 0; k < count; ++k)
                if (set[k].revents != 0) bits |= 1 << k;
            return bits;
        }
        if (errno != EINTR) return -1;
    }
}

}  // namespace quillsrv
