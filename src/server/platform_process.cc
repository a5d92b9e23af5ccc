// Starting scripts and commands, stopping their process groups, and the
// waits of the request-body feeder, on Linux.
#include "server/platform_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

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

namespace {
// What the child of start_program needs, made ready before it exists: it
// shares the caller's memory and may only read this and make system calls.
struct ChildPlan {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int sources[3] = {-1, -1, -1};
    // Written by the child when it cannot exec; volatile, as the compiler
    // cannot see that write from the caller's side of vfork.
    volatile int exec_error = 0;
    // The stop handler's entry for the child's group, reserved by the
    // caller; the child writes its pid there once it leads its group.
    std::atomic<int>* group_entry = nullptr;
    // The keeper's pipe, -1 when none runs: the child tells it its group too.
    int keeper_fd = -1;
    // The caller runs as a batch task for its relay: the program gets back
    // the ordinary policy the caller had.
    bool ordinary_policy = false;
    // The signals whose disposition may differ from the default.
    std::uint64_t changed_signals = 0;
};

std::uint64_t signal_bit(int s) { return std::uint64_t{1} << (s - 1); }

// The child, between the start and exec: only async-signal-safe calls on
// its own descriptors and signal state. Never returns.
[[noreturn]] void become_program(ChildPlan& plan) {
    // Every disposition that is not the default back to it while every
    // signal is still blocked: no handler of the server may run in the
    // child, and an ignored signal would stay ignored across exec.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s)
        if ((plan.changed_signals & signal_bit(s)) != 0) sigaction(s, &default_action, nullptr);
    int error = setpgid(0, 0) == 0 ? 0 : errno;
    // Before the exec, so that the group is known to the stop handler
    // before the program can do anything, whenever the caller resumes.
    if (error == 0 && plan.group_entry != nullptr) plan.group_entry->store(getpid());
    if (error == 0 && plan.keeper_fd >= 0) {
        const pid_t group = getpid();
        if (write(plan.keeper_fd, &group, sizeof group) < 0) {
            // The keeper has gone: nothing is lost but its watch. The write
            // left a SIGPIPE pending (blocked signals are kept even where
            // ignored); it would end the program at its first instruction.
            // Ignoring the signal drops it, then its default is restored.
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigaction(SIGPIPE, &ignore, nullptr);
            sigaction(SIGPIPE, &default_action, nullptr);
        }
    }
    if (error == 0 && plan.ordinary_policy) {
        sched_param priority {};
        if (sched_setscheduler(0, SCHED_OTHER, &priority) == -1) error = errno;
    }
    for (int k = 0; k < 3 && error == 0; ++k) {
        int source = plan.sources[k];
        if (source < 0) {
            // A missing handle reads and writes nothing.
            source = open("/dev/null", O_RDWR | O_CLOEXEC);
            if (source < 0) error = errno;
        }
        if (error != 0) break;
        if (source == k) {
            // A handle already in place is inherited as well.
            if (fcntl(k, F_SETFD, 0) == -1) error = errno;
        } else if (dup2(source, k) == -1) {
            error = errno;
        }
    }
    // Everything the server opens is close-on-exec; this makes sure that no
    // descriptor but the three standard handles reaches the program.
    if (error == 0) closefrom(3);
    sigset_t none;
    sigemptyset(&none);
    if (error == 0) sigprocmask(SIG_SETMASK, &none, nullptr);
    if (error == 0) {
        execve(plan.path, plan.argv, plan.envp);
        error = errno;
    }
    plan.exec_error = error;
    _exit(127);
}
}  // namespace

// The child is made with vfork: it borrows the caller's memory until its
// exec, so nothing is copied, and the caller resumes once the program runs
// (or the child has failed, with its error number in the plan). The C
// library's own spawn would leave its two internal signals ignored in the
// program.
namespace {
// The process groups of the scripts and commands this process started and
// has not seen end, for the stop handler. Written by the main flow only;
// read by the handler.
constexpr int remembered_group_count = 64;
std::atomic<int> started_groups[remembered_group_count];
// An entry taken for a program about to start, until it holds its pid.
constexpr int reserved_group = -1;

// An entry for a group about to start; nullptr when all are taken.
std::atomic<int>* reserve_group() {
    for (std::atomic<int>& slot : started_groups) {
        int empty = 0;
        if (slot.compare_exchange_strong(empty, reserved_group)) return &slot;
    }
    return nullptr;
}

void forget_group(int pid) {
    for (std::atomic<int>& slot : started_groups) {
        int expected = pid;
        if (slot.compare_exchange_strong(expected, 0)) return;
    }
}

// Only async-signal-safe calls: the groups end with the process, which
// then ends by the same signal as it would have without the handler.
void on_stop_signal(int number) {
    for (std::atomic<int>& slot : started_groups) {
        int group = slot.load();
        if (group > 1) kill(-group, SIGTERM);
    }
    signal(number, SIG_DFL);
    kill(getpid(), number);
}
}  // namespace

namespace {
bool session_due = false;

// The signals whose disposition may not be the default in this process: the
// ones found handled or ignored when it first looked (what it inherited and
// had set by then) and the ones it has set itself since. A fork inherits the
// dispositions and this record alike, so a spare's successors never look.
// Far fewer calls in a program's child than setting all sixty-four.
std::uint64_t changed_signals = 0;
bool signals_known = false;
}  // namespace

void learn_signal_dispositions() {
    if (signals_known) return;
    signals_known = true;
    for (int s = 1; s < NSIG; ++s) {
        struct sigaction current {};
        // The C library refuses its own internal signals; their handlers
        // end with the exec.
        if (sigaction(s, nullptr, &current) != 0) continue;
        if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) changed_signals |= signal_bit(s);
    }
}

void note_signal_disposition(int number) {
    if (number > 0 && number < NSIG) changed_signals |= signal_bit(number);
}

void end_started_programs_with_process() {
    session_due = true;
    // A spare sets the handlers before its connection; its successors have
    // them from the fork.
    static bool handlers_set = false;
    if (handlers_set) return;
    handlers_set = true;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) {
        note_signal_disposition(s);
        sigaction(s, &action, nullptr);
    }
}

namespace {
// Whether this process runs as a batch task, and so its programs get the
// ordinary policy back.
enum class RelayPolicy { undecided, batch, kept };
RelayPolicy relay_policy = RelayPolicy::undecided;
}  // namespace

void run_as_batch_task() {
    if (relay_policy != RelayPolicy::undecided) return;
    relay_policy = RelayPolicy::kept;
    if (sched_getscheduler(0) != SCHED_OTHER) return;
    sched_param priority {};
    if (sched_setscheduler(0, SCHED_BATCH, &priority) == 0) relay_policy = RelayPolicy::batch;
}

void end_batch_task() {
    if (relay_policy != RelayPolicy::batch) return;
    relay_policy = RelayPolicy::undecided;
    sched_param priority {};
    sched_setscheduler(0, SCHED_OTHER, &priority);
}

namespace {
void (*before_program_start)(const ProgramStart&) = nullptr;

// The keeper of a process that no listener watches: a child that learns the
// process group of every program this process starts, and ends those groups
// when this process has gone without saying goodbye (SIGKILL, a crash).
bool keeper_due = false;
int keeper_pipe = -1;  // the write end; -1 while no keeper runs
constexpr int keeper_group_limit = 4096;
// Group ids of the keeper's parent's programs; used in the keeper only.
int kept_groups[keeper_group_limit];

// The keeper's whole life, in raw calls only (it is a fork of a process with
// threads): read group ids until the parent's goodbye (0) or the end of the
// pipe; at the end, kill each group that is still of the parent's session.
[[noreturn]] void run_keeper(int from_parent, pid_t session) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int s : {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGPIPE}) sigaction(s, &ignore, nullptr);
    // Nothing but the pipe stays open: the client socket and the response
    // pipe must close when the parent closes them.
    if (from_parent != 3 && dup2(from_parent, 3) == -1) _exit(1);
    for (int fd = 0; fd < 3; ++fd) close(fd);
    closefrom(4);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int count = 0;
    for (;;) {
        int group = 0;
        ssize_t n = read(3, &group, sizeof group);
        if (n == -1 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof group)) break;
        if (group == 0) _exit(0);
        if (count < keeper_group_limit) kept_groups[count++] = group;
    }
    for (int k = 0; k < count; ++k) {
        // A leader in another session means its pid was taken anew once the
        // group had ended; a group whose leader is gone may still have members.
        pid_t leader_session = getsid(kept_groups[k]);
        if (leader_session == session || (leader_session == -1 && errno == ESRCH)) kill(-kept_groups[k], SIGKILL);
    }
    _exit(0);
}

void start_keeper() {
    keeper_due = false;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    const pid_t session = getsid(0);
    sigset_t every_signal;
    sigset_t previous;
    sigfillset(&every_signal);
    pthread_sigmask(SIG_SETMASK, &every_signal, &previous);
    pid_t pid = fork();
    if (pid == 0) run_keeper(fds[0], session);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    close(fds[0]);
    if (pid == -1) {
        close(fds[1]);
        return;
    }
    // A keeper that has gone must never stall a start.
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    keeper_pipe = fds[1];
}
}  // namespace

void end_started_programs_if_killed() { keeper_due = true; }

void leave_started_programs() {
    if (keeper_pipe < 0) return;
    const int goodbye = 0;
    if (write(keeper_pipe, &goodbye, sizeof goodbye) < 0) {
    }
    close(keeper_pipe);
    keeper_pipe = -1;
}

void run_before_program_start(void (*hook)(const ProgramStart&)) { before_program_start = hook; }

int start_program(const ProgramStart& start) {
    // Made before the first program; it fails, and is not needed, where the
    // process already leads its group (started by hand or by inetd). Before
    // the hook, which may start a thread: the kernel moves every thread of
    // the process into the session's scheduling group.
    if (session_due) {
        session_due = false;
        setsid();
    }
    run_as_batch_task();
    if (before_program_start != nullptr) before_program_start(start);
    std::vector<char*> argv = pointer_block(start.arguments);
    std::vector<char*> envp = pointer_block(start.environment);

    // The child's handle k becomes a copy of sources[k], k = 0, 1, 2, in that
    // order; a source that is itself a lower standard handle would already be
    // overwritten then, so such a source is first copied above 2.
    ChildPlan plan;
    plan.path = start.path.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    const int given[3] = {start.stdin_fd, start.stdout_fd, start.stderr_fd};
    int moved[3] = {-1, -1, -1};
    int result = 0;
    for (int k = 0; k < 3 && result == 0; ++k) {
        plan.sources[k] = given[k];
        if (given[k] >= 0 && given[k] < k) {
            moved[k] = fcntl(given[k], F_DUPFD_CLOEXEC, 3);
            if (moved[k] == -1) result = errno;
            plan.sources[k] = moved[k];
        }
    }

    // In the session the programs will share.
    if (keeper_due) start_keeper();
    pid_t pid = -1;
    plan.group_entry = reserve_group();
    plan.keeper_fd = keeper_pipe;
    plan.ordinary_policy = relay_policy == RelayPolicy::batch;
    learn_signal_dispositions();
    plan.changed_signals = changed_signals;
    if (result == 0) {
        // Blocked in this thread across the start; the child inherits the
        // mask and empties it just before its exec.
        sigset_t every_signal;
        sigset_t previous;
        sigfillset(&every_signal);
        pthread_sigmask(SIG_SETMASK, &every_signal, &previous);
        pid = vfork();
        if (pid == 0) become_program(plan);
        result = pid == -1 ? errno : 0;
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    if (result == 0 && plan.exec_error != 0) {
        // The child has ended without its exec: it is reaped here.
        result = plan.exec_error;
        int status = 0;
        while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
        }
    }

    for (int fd : moved) close_handle(fd);
    if (result != 0) {
        if (plan.group_entry != nullptr) plan.group_entry->store(0);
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
    if (kill(-pid, 0) == 0 || errno == EPERM) return true;
    forget_group(pid);
    return false;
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
