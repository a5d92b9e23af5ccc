// Starting the listener's processes (per-connection processes and spares)
// on Linux.
//
// A child made by fork gets a copy of the listener's page tables, and the
// listener then pays a fault for every page it writes until the child's exec
// has dropped them; with vfork the listener waits for the exec. Both keep
// every start on the listener's clock. Here the child shares the listener's
// memory (clone with CLONE_VM, without CLONE_VFORK) on a stack of its own,
// and the listener goes on at once while the child switches its user and
// execs. Whatever the child reads lies in its start slot, written before the
// clone and left alone until the kernel clears the slot's word at the
// child's exec or exit (CLONE_CHILD_CLEARTID). The child makes raw system
// calls only: it runs on the listener's thread data, so it must not set
// errno or take any lock of the C library. Where that cannot be had (another
// architecture, a start too large for a slot, every slot in use) fork is
// used as before.
#include "server/platform.h"
#include "server/platform_user.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace quillsrv {

namespace {

// The signals the listener handles; they go back to their defaults in the
// child before anything else can be delivered there.
constexpr int handled_signals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGSEGV};

// The report of a failed switch or exec: the prepared line, the error number
// in decimal and a line feed, in one write.
std::size_t failure_report(char* line, std::size_t room, const char* text, std::size_t size, int error) {
    if (size > room - 24) size = room - 24;
    memcpy(line, text, size);
    char digits[16];
    std::size_t digit_count = 0;
    do {
        digits[digit_count++] = static_cast<char>('0' + error % 10);
        error /= 10;
    } while (error > 0 && digit_count < sizeof digits);
    while (digit_count > 0) line[size++] = digits[--digit_count];
    line[size++] = '\n';
    return size;
}

[[noreturn]] void fork_exec_by_fork(const char* path, char* const argv[], std::span<const int> inherit_fds,
                                   int failure_fd, const std::string& failure_line,
                                   const ProcessIdentity* identity, std::atomic<int>* pid_entry) {
    // Only reached in the child: the caller returns the fork's result.
    if (pid_entry != nullptr) pid_entry->store(getpid());
    // Only async-signal-safe calls until exec. Signals the listener blocked
    // or handled return to their defaults.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int s : handled_signals) sigaction(s, &default_action, nullptr);
    for (int fd : inherit_fds) set_inheritable(fd, true);  // fcntl only: safe here
    if (identity == nullptr || switch_identity(*identity)) execv(path, argv);
    int error = errno;
    char line[1024];
    std::size_t size = failure_report(line, sizeof line, failure_line.data(), failure_line.size(), error);
    if (failure_fd >= 0) {
        ssize_t ignored = write(failure_fd, line, size);
        (void)ignored;
    }
    _exit(127);
}

#if defined(__x86_64__)

// A system call that leaves errno alone: -error on failure.
long raw_call(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
    long result;
    register long r10 asm("r10") = d;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                 : "rcx", "r11", "memory");
    return result;
}

// The kernel's own layout of a signal action.
struct KernelSignalAction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

constexpr int start_slot_count = 32;
constexpr std::size_t start_stack_size = 64 * 1024;
constexpr std::size_t start_text_size = 8 * 1024;
constexpr std::size_t start_word_limit = 32;
constexpr std::size_t start_inherit_limit = 8;

struct StartSlot {
    // Nonzero from the claim until the kernel clears it when the child
    // execs or ends; the slot is the child's until then.
    int busy = 0;
    char* stack = nullptr;  // mapped at the first use, kept
    const char* path = nullptr;
    char* argv[start_word_limit + 1] = {};
    int inherit[start_inherit_limit] = {};
    std::size_t inherit_count = 0;
    int failure_fd = 0;
    const char* failure_line = nullptr;
    std::size_t failure_size = 0;
    // The identity outlives every start (the listener keeps it).
    const ProcessIdentity* identity = nullptr;
    std::atomic<int>* pid_entry = nullptr;
    // The path, the argument words and the failure line.
    char text[start_text_size] = {};
};

StartSlot start_slots[start_slot_count];

// The child: raw calls on its own stack until the exec; never returns.
__attribute__((no_sanitize("address", "undefined"))) int start_child(void* argument) {
    StartSlot& slot = *static_cast<StartSlot*>(argument);
    if (slot.pid_entry != nullptr) slot.pid_entry->store(static_cast<int>(raw_call(SYS_getpid)));
    KernelSignalAction default_action{};  // SIG_DFL, no flags, no mask
    for (int s : handled_signals)
        raw_call(SYS_rt_sigaction, s, reinterpret_cast<long>(&default_action), 0, sizeof(unsigned long));
    long result = 0;
    for (std::size_t k = 0; k < slot.inherit_count && result >= 0; ++k)
        result = raw_call(SYS_fcntl, slot.inherit[k], F_SETFD, 0);
    if (result >= 0 && slot.identity != nullptr) {
        const ProcessIdentity& identity = *slot.identity;
        result = raw_call(SYS_setgroups, static_cast<long>(identity.groups.size()),
                          reinterpret_cast<long>(identity.groups.data()));
        if (result >= 0) result = raw_call(SYS_setgid, identity.gid);
        if (result >= 0) result = raw_call(SYS_setuid, identity.uid);
        // With every uid changed, there is no way back.
        if (result >= 0 && identity.uid != 0 &&
            (raw_call(SYS_setuid, 0) >= 0 || raw_call(SYS_setresuid, -1, 0, -1) >= 0))
            result = -EPERM;
    }
    if (result >= 0) {
        unsigned long none = 0;
        raw_call(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof none);
        result = raw_call(SYS_execve, reinterpret_cast<long>(slot.path), reinterpret_cast<long>(slot.argv),
                          reinterpret_cast<long>(environ));
    }
    char line[1024];
    std::size_t size = failure_report(line, sizeof line, slot.failure_line, slot.failure_size, static_cast<int>(-result));
    if (slot.failure_fd >= 0) raw_call(SYS_write, slot.failure_fd, reinterpret_cast<long>(line), static_cast<long>(size));
    raw_call(SYS_exit_group, 127);
    return 127;
}

// Copies `text` with its NUL into the slot's text from `used` on; nullptr
// when it does not fit.
char* keep_text(StartSlot& slot, std::size_t& used, const char* text, std::size_t size) {
    if (size + 1 > start_text_size - used) return nullptr;
    char* at = slot.text + used;
    memcpy(at, text, size);
    at[size] = '\0';
    used += size + 1;
    return at;
}

// A free slot filled for this start, or nullptr (fork is used then).
StartSlot* prepare_slot(const char* path, char* const argv[], std::span<const int> inherit_fds, int failure_fd,
                        const std::string& failure_line, const ProcessIdentity* identity,
                        std::atomic<int>* pid_entry) {
    if (inherit_fds.size() > start_inherit_limit) return nullptr;
    StartSlot* slot = nullptr;
    for (StartSlot& candidate : start_slots) {
        if (__atomic_load_n(&candidate.busy, __ATOMIC_ACQUIRE) == 0) {
            slot = &candidate;
            break;
        }
    }
    if (slot == nullptr) return nullptr;
    if (slot->stack == nullptr) {
        void* stack = mmap(nullptr, start_stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                           -1, 0);
        if (stack == MAP_FAILED) return nullptr;
        slot->stack = static_cast<char*>(stack);
    }
    std::size_t used = 0;
    slot->path = keep_text(*slot, used, path, strlen(path));
    if (slot->path == nullptr) return nullptr;
    std::size_t words = 0;
    for (; argv[words] != nullptr; ++words) {
        if (words == start_word_limit) return nullptr;
        slot->argv[words] = keep_text(*slot, used, argv[words], strlen(argv[words]));
        if (slot->argv[words] == nullptr) return nullptr;
    }
    slot->argv[words] = nullptr;
    slot->failure_line = keep_text(*slot, used, failure_line.data(), failure_line.size());
    if (slot->failure_line == nullptr) return nullptr;
    slot->failure_size = failure_line.size();
    slot->inherit_count = inherit_fds.size();
    for (std::size_t k = 0; k < inherit_fds.size(); ++k) slot->inherit[k] = inherit_fds[k];
    slot->failure_fd = failure_fd;
    slot->identity = identity;
    slot->pid_entry = pid_entry;
    return slot;
}

// -1 with errno set when the clone failed, -2 when this way cannot be used.
int start_by_clone(const char* path, char* const argv[], std::span<const int> inherit_fds, int failure_fd,
                   const std::string& failure_line, const ProcessIdentity* identity,
                   std::atomic<int>* pid_entry) {
    StartSlot* slot = prepare_slot(path, argv, inherit_fds, failure_fd, failure_line, identity, pid_entry);
    if (slot == nullptr) return -2;
    __atomic_store_n(&slot->busy, 1, __ATOMIC_RELEASE);
    // Every signal stays blocked in the child until its dispositions are
    // back to the defaults: no handler of the listener may run there.
    sigset_t every_signal;
    sigset_t previous;
    sigfillset(&every_signal);
    sigprocmask(SIG_SETMASK, &every_signal, &previous);
    int pid = clone(start_child, slot->stack + start_stack_size, CLONE_VM | CLONE_CHILD_CLEARTID | SIGCHLD, slot,
                    nullptr, nullptr, &slot->busy);
    int error = errno;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (pid == -1) {
        __atomic_store_n(&slot->busy, 0, __ATOMIC_RELEASE);
        errno = error;
    }
    return pid;
}

#else

int start_by_clone(const char*, char* const*, std::span<const int>, int, const std::string&, const ProcessIdentity*,
                   std::atomic<int>*) {
    return -2;
}

#endif

}  // namespace

int fork_exec(const char* path, char* const argv[], std::span<const int> inherit_fds, int failure_fd,
              const std::string& failure_line, const ProcessIdentity* identity,
              std::atomic<int>* pid_entry) {
    int pid = start_by_clone(path, argv, inherit_fds, failure_fd, failure_line, identity, pid_entry);
    if (pid != -2) return pid;
    // Nothing is allocated or written here before the fork: every page the
    // listener writes after a fork costs it a copy.
    pid = fork();
    if (pid != 0) return pid;  // the listener, or -1
    fork_exec_by_fork(path, argv, inherit_fds, failure_fd, failure_line, identity, pid_entry);
}

}  // namespace quillsrv
