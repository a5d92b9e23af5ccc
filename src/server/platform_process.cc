// Starting scripts and commands, stopping their process groups, and the
// waits of the request-body feeder, on Linux.
#include "server/platform_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace quillsrv {

namespace {
// The argument and environment blocks exec wants, pointing into `texts`.
std::vector<char*> pointer_block(const std::vector<std::string>& texts) {
    std::vector<char*> block;
    block.reserve(texts.size() + 1);
    for (const std::string& text : texts) block.push_back(const_cast<char*>(text.c_str()));
    block.push_back(nullptr);
    return block;
}
}  // namespace

int start_program(const ProgramStart& start) {
    std::vector<char*> argv = pointer_block(start.arguments);
    std::vector<char*> envp = pointer_block(start.environment);

    // The child's handle k becomes a copy of sources[k], k = 0, 1, 2, in that
    // order; a source that is itself a lower standard handle would already be
    // overwritten then, so such a source is first copied above 2.
    int sources[3] = {start.stdin_fd, start.stdout_fd, start.stderr_fd};
    int moved[3] = {-1, -1, -1};
    int result = 0;
    for (int k = 0; k < 3 && result == 0; ++k) {
        if (sources[k] >= 0 && sources[k] < k) {
            moved[k] = fcntl(sources[k], F_DUPFD_CLOEXEC, 3);
            if (moved[k] == -1) result = errno;
            sources[k] = moved[k];
        }
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    for (int k = 0; k < 3 && result == 0; ++k) {
        // dup2 onto itself clears close-on-exec, so a handle already in place
        // is inherited as well. A missing handle reads and writes nothing.
        if (sources[k] >= 0)
            result = posix_spawn_file_actions_adddup2(&actions, sources[k], k);
        else
            result = posix_spawn_file_actions_addopen(&actions, k, "/dev/null", O_RDWR, 0);
    }
    // Everything the server opens is close-on-exec; this makes sure that no
    // descriptor but the three standard handles reaches the program.
    if (result == 0) result = posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    sigset_t every_signal;
    sigset_t no_signal;
    sigfillset(&every_signal);
    sigemptyset(&no_signal);
    if (result == 0)
        result = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                                           POSIX_SPAWN_SETSIGMASK);
    if (result == 0) result = posix_spawnattr_setpgroup(&attributes, 0);
    if (result == 0) result = posix_spawnattr_setsigdefault(&attributes, &every_signal);
    if (result == 0) result = posix_spawnattr_setsigmask(&attributes, &no_signal);

    pid_t pid = -1;
    if (result == 0) result = posix_spawn(&pid, start.path.c_str(), &actions, &attributes, argv.data(), envp.data());

    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : moved) close_handle(fd);
    if (result != 0) {
        errno = result;
        return -1;
    }
    return pid;
}

// Both refuse the pids that would address the caller's own group or every
// process (0, 1 and below).
void interrupt_process_group(int pid) {
    if (pid > 1) kill(-pid, SIGINT);
}

void kill_process_group(int pid) {
    if (pid > 1) kill(-pid, SIGKILL);
}

bool process_group_alive(int pid) {
    if (pid <= 1) return false;
    int status = 0;
    waitpid(pid, &status, WNOHANG);
    return kill(-pid, 0) == 0 || errno == EPERM;
}

FeedWait wait_for_feed(int fd, IoWait kind, int pipe_write, int stop) {
    pollfd fds[3];
    int count = 0;
    fds[count++] = {fd, static_cast<short>(kind == IoWait::readable ? POLLIN : POLLOUT), 0};
    int pipe_slot = -1;
    if (pipe_write == fd) {
        pipe_slot = 0;
    } else if (pipe_write >= 0) {
        pipe_slot = count;
        fds[count++] = {pipe_write, 0, 0};  // POLLERR is always reported
    }
    int stop_slot = -1;
    if (stop >= 0) {
        stop_slot = count;
        fds[count++] = {stop, POLLIN, 0};
    }
    for (;;) {
        int r = poll(fds, static_cast<nfds_t>(count), -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return FeedWait::failed;
        }
        if (stop_slot >= 0 && fds[stop_slot].revents != 0) return FeedWait::stop;
        if (pipe_slot >= 0 && (fds[pipe_slot].revents & (POLLERR | POLLHUP)) != 0) return FeedWait::reader_gone;
        if ((fds[0].revents & POLLNVAL) != 0) return FeedWait::failed;
        if (fds[0].revents != 0) return FeedWait::ready;
    }
}

long write_some(int fd, const void* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = write(fd, buffer, size);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

}  // namespace quillsrv
