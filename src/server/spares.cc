// The spare-process model: the board the listener shares with its
// processes, the listener's loop that keeps the spares, and a spare's wait
// for its connection.
#include "server/spares.h"

#include <atomic>
#include <charconv>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "config/loader.h"
#include "config/server_config.h"
#include "request/logs.h"
#include "server/connection.h"
#include "server/platform.h"
#include "server/platform_process.h"
#include "server/platform_spares.h"
#include "server/listener.h"
#include "server/startup.h"
#include "server/user_switch.h"
#include "util/connection_identity.h"

namespace quillsrv {

namespace {

// ---- the board --------------------------------------------------------------

// One entry per process the model may run, MaxProcesses of them: a free
// entry is the permission to start one more process.
enum SlotState : int { slot_free = 0, slot_idle = 1, slot_busy = 2 };

// Room for a client's address text on the board.
constexpr std::size_t client_text_size = 48;

struct SpareSlot {
    std::atomic<int> state{slot_free};
    std::atomic<int> pid{0};  // 0 until the process exists
    int generation = 0;       // written by the claimer before the process starts
    // The address of the client served, written by the process once it has
    // its connection (empty while it waits).
    char client[client_text_size] = {};
};

// Generations whose idle counts are kept apart: a renewal starts the next
// one while the spares of the last one leave.
constexpr int generation_count = 4;

struct SpareBoard {
    std::atomic<int> idle[generation_count];
    std::atomic<int> generation{0};
    std::atomic<int> wanted{0};
    std::atomic<int> high_water{0};  // entries from here on were never used
    std::atomic<int> renew{0};       // a spare saw the executable replaced
    std::atomic<int> fork_error{0};  // a spare could not start its successor
    std::atomic<int> accept_error{0};
    std::atomic<int> no_room{0};     // a successor found no free entry
    int slot_count = 0;
    int per_client = 0;              // MaxProcessesPerClient, for the spares
    int user_configured = 0;         // a User line: spares forbid tracing as leave_root does
    int proxy_count = 0;             // TrustedProxy addresses, after this record
};

static_assert(std::atomic<int>::is_always_lock_free, "the board is shared by processes");

SpareBoard* board = nullptr;
SpareSlot* slots = nullptr;
// The counts this process indexes the board with. The listener may run
// with more rights than the processes that write the board beside it, so it
// takes no count, index or pid from the board on trust: these are its own,
// and a spare's are those of the board, checked against the mapping's size.
int slot_limit = 0;
int proxy_limit = 0;
int own_slot = -1;
int wake_fd = -1;
long long taken_at_ms = -1;

// A client's address, as the board keeps it: clipped, NUL-terminated.
using ClientText = char[client_text_size];

void set_client_text(ClientText& to, std::string_view text) {
    std::size_t size = text.size() < client_text_size - 1 ? text.size() : client_text_size - 1;
    memcpy(to, text.data(), size);
    to[size] = '\0';
}

std::string_view client_text(const ClientText& text) { return {text, strnlen(text, client_text_size)}; }
// The trusted proxies' addresses, for the spares, which have read no
// configuration.
ClientText* proxies = nullptr;

// The board: the record, the trusted proxies' addresses, the entries.
std::size_t board_size(int slot_count, int proxy_count) {
    return sizeof(SpareBoard) + sizeof(ClientText) * static_cast<std::size_t>(proxy_count) +
           sizeof(SpareSlot) * static_cast<std::size_t>(slot_count);
}

void attach_board(void* memory, int slot_count, int proxy_count) {
    board = static_cast<SpareBoard*>(memory);
    slot_limit = slot_count;
    proxy_limit = proxy_count;
    char* at = static_cast<char*>(memory) + sizeof(SpareBoard);
    proxies = reinterpret_cast<ClientText*>(at);
    slots = reinterpret_cast<SpareSlot*>(at + sizeof(ClientText) * static_cast<std::size_t>(proxy_count));
}

int current_generation() { return board->generation.load(); }

// The idle count of `generation`, whatever number an entry holds.
std::atomic<int>& idle_of(int generation) { return board->idle[static_cast<unsigned>(generation) % generation_count]; }

// The entries that were ever used.
int used_slots() {
    int high = board->high_water.load();
    return high < 0 ? 0 : high > slot_limit ? slot_limit : high;
}

// Takes a free entry for a process about to start, counted idle in
// `generation` from now on; -1 when every entry is taken (the cap).
int claim_slot(int generation) {
    for (int i = 0; i < slot_limit; ++i) {
        if (slots[i].state.load(std::memory_order_relaxed) != slot_free) continue;
        int expected = slot_free;
        if (!slots[i].state.compare_exchange_strong(expected, slot_idle)) continue;
        slots[i].pid.store(0);
        slots[i].client[0] = '\0';
        slots[i].generation = generation;
        idle_of(generation).fetch_add(1);
        int high = board->high_water.load();
        while (high < i + 1 && !board->high_water.compare_exchange_weak(high, i + 1)) {
        }
        return i;
    }
    return -1;
}

void free_slot(int i) {
    SpareSlot& slot = slots[i];
    if (slot.state.load() == slot_idle) idle_of(slot.generation).fetch_sub(1);
    slot.pid.store(0);
    slot.state.store(slot_free);
}

void mark_busy(int i) {
    SpareSlot& slot = slots[i];
    if (slot.state.exchange(slot_busy) == slot_idle) idle_of(slot.generation).fetch_sub(1);
}

// The processes of the board serving `client`; a process counts from the
// moment it has written its client, just before it decides to serve. With
// `decided_only`, only those that have decided (are busy) count: spares
// still deciding are left out.
int processes_of_client(std::string_view client, bool decided_only = false) {
    int count = 0;
    const int high = used_slots();
    for (int i = 0; i < high; ++i) {
        int state = slots[i].state.load(std::memory_order_relaxed);
        if (state == slot_free || (decided_only && state != slot_busy)) continue;
        count += client_text(slots[i].client) == client;
    }
    return count;
}

// False for a trusted proxy, which carries the connections of many
// clients, and without a limit.
bool limit_applies(std::string_view client) {
    if (board->per_client <= 0) return false;
    for (int k = 0; k < proxy_limit; ++k)
        if (client == client_text(proxies[k])) return false;
    return true;
}

void set_client(int i, std::string_view client) { set_client_text(slots[i].client, client); }

bool spares_missing(int generation, int wanted) { return idle_of(generation).load() < wanted; }

void wake_listener() {
    char byte = 'w';
    if (wake_fd >= 0) write_some(wake_fd, &byte, 1);
}

void append_number(std::string& text, int number) {
    char digits[16];
    *std::to_chars(digits, digits + sizeof digits - 1, number).ptr = '\0';
    text += digits;
}

// ---- the listener -----------------------------------------------------------

// Pause after a spare could not be started, so that a removed or broken
// executable costs one attempt (and its log lines) a second, never a loop.
constexpr std::int64_t start_backoff_ms = 1000;
// How often a listener that misses spares looks again.
constexpr int refill_interval_ms = 100;
constexpr std::int64_t cap_note_interval_ms = 60 * 1000;
constexpr std::int64_t failure_note_interval_ms = 1000;

struct SpareListener {
    int listen_fd = -1;
    int board_fd = -1;
    int wake_read = -1;
    int wake_write = -1;
    int retire_read = -1;   // the spares of the generation watch it
    int retire_write = -1;  // closing it retires them
    int handover_read = -1;   // connections of clients at their limit come here
    int handover_write = -1;  // every spare holds it
    // Those connections, until their clients may have more.
    HeldConnections held;
    int generation = 0;
    int wanted = 0;  // spares of the generation, the board's count for the spares
    std::int64_t backoff_until = -1;
    std::int64_t cap_noted_at = -1;
    std::int64_t failure_noted_at = -1;
    const ProcessIdentity* identity = nullptr;  // taken by spares before their exec
    ChildCommand command;  // of the processes that serve held connections
};

// The listener's logs go with every spare ("-e error,transfer"), also to the
// program a spare runs in its place when the executable was replaced.
std::string log_numbers() {
    std::string text;
    append_number(text, error_log_handle());
    text += ',';
    append_number(text, transfer_log_handle());
    return text;
}

void note_cap(SpareListener& listener) {
    std::int64_t now = monotonic_ms();
    if (listener.cap_noted_at >= 0 && now - listener.cap_noted_at < cap_note_interval_ms) return;
    listener.cap_noted_at = now;
    write_error_log("quillsrv: MaxProcesses " + std::to_string(server_settings.max_processes) +
                    " reached, connections wait");
}

bool failure_note_due(SpareListener& listener) {
    std::int64_t now = monotonic_ms();
    if (listener.failure_noted_at >= 0 && now - listener.failure_noted_at < failure_note_interval_ms)
        return false;
    listener.failure_noted_at = now;
    return true;
}

// Starts one spare of the current generation with fork and exec. False
// when the cap leaves no room or the fork failed.
bool start_spare(SpareListener& listener) {
    int slot = claim_slot(listener.generation);
    if (slot == -1) {
        note_cap(listener);
        return false;
    }
    std::string handles;
    for (int number : {listener.listen_fd, listener.board_fd, listener.retire_read, listener.wake_write,
                       listener.handover_write}) {
        append_number(handles, number);
        handles += ',';
    }
    append_number(handles, slot);
    const std::string logs = log_numbers();
    std::vector<const char*> words = {startup.executable.c_str(), "-d", server_settings.server_root.c_str(),
                                      "-f", startup.config_file.c_str(), "-e", logs.c_str(), "-l", handles.c_str()};
    if (startup.debug_trace) words.push_back("-g");
    words.push_back(nullptr);
    // Should the exec fail, the child's report comes back through a pipe
    // (closed by a successful exec) instead of going to the log at once:
    // the listener writes it, and tries again a second later at the
    // earliest.
    int report[2];
    if (!make_pipe(report, 0)) {
        free_slot(slot);
        listener.backoff_until = monotonic_ms() + start_backoff_ms;
        return false;
    }
    const int inherit[] = {listener.listen_fd,     listener.board_fd,  listener.retire_read,
                           listener.wake_write,    listener.handover_write,
                           error_log_handle(),     transfer_log_handle()};
    int pid = fork_exec(startup.executable.c_str(), const_cast<char* const*>(words.data()), inherit, report[1],
                        exec_failure_line(), listener.identity, &slots[slot].pid);
    int error = last_error();
    close_handle(report[1]);
    std::string failure;
    char bytes[512];
    long n = 0;
    while (pid != -1 && (n = read_handle(report[0], bytes, sizeof bytes)) > 0)
        failure.append(bytes, static_cast<std::size_t>(n));
    close_handle(report[0]);
    // The child wrote its pid on its entry itself, before its exec: written
    // here, it could land on an entry the spare has freed already and
    // another process has taken since.
    if (pid != -1 && failure.empty()) return true;
    // The child of a failed exec ends by itself and is reaped as any other.
    free_slot(slot);
    listener.backoff_until = monotonic_ms() + start_backoff_ms;
    if (!failure_note_due(listener)) return false;
    if (pid == -1) {
        log_fork_failure(error);
    } else {
        write_handle(error_log_handle(), failure.data(), failure.size());
    }
    return false;
}

// ---- connections of clients at their limit ----------------------------------

// Takes the connections the spares handed over; holds each, or closes it
// when its client already has as many waiting (or too many wait in all).
// Only the processes that serve for certain count for the client: spares
// taking its connections at the same moment may all hand theirs over
// though it has fewer processes than its limit, and a spare still deciding
// may yet hand its connection over too.
void take_handed_connections(SpareListener& listener) {
    int socket = -1;
    std::string client;
    while (receive_connection(listener.handover_read, socket, client))
        hold_connection(listener.held, socket, client, processes_of_client(client, true));
}

// Starts a process of the first model for each held connection whose client
// may have one more, oldest first, as long as the board has room.
void start_held(SpareListener& listener) {
    std::deque<HeldConnection>& held = listener.held.list;
    for (auto it = held.begin(); it != held.end();) {
        const bool limited = !is_trusted_proxy(it->client);
        if (limited && processes_of_client(it->client) >= server_settings.max_processes_per_client) {
            ++it;
            continue;
        }
        int slot = claim_slot(listener.generation);
        if (slot == -1) {
            note_cap(listener);
            return;
        }
        mark_busy(slot);
        // As a spare does: the entry counts as the client's before the
        // others are counted, so that a spare taking a connection of the
        // same client at this moment sees it, or is seen.
        set_client(slot, it->client);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (limited && processes_of_client(it->client) > server_settings.max_processes_per_client) {
            free_slot(slot);
            ++it;
            continue;
        }
        int pid = start_connection_process(it->socket, listener.command);
        if (pid == -1) free_slot(slot);
        else slots[slot].pid.store(pid);
        close_handle(it->socket);
        it = held.erase(it);
    }
}

void refill(SpareListener& listener) {
    if (listener.backoff_until >= 0 && monotonic_ms() < listener.backoff_until) return;
    listener.backoff_until = -1;
    while (spares_missing(listener.generation, listener.wanted) && start_spare(listener)) {
    }
}

// A new generation of spares: the idle ones of the last generation see
// the end of their retire pipe and leave; busy ones finish their request.
// Spares started from now on run the executable as it is now, with the
// listener's descriptors as they are now.
bool new_generation(SpareListener& listener) {
    int fds[2];
    if (!make_pipe(fds, 0)) return false;
    close_handle(listener.retire_write);
    close_handle(listener.retire_read);
    listener.retire_read = fds[0];
    listener.retire_write = fds[1];
    listener.generation = (listener.generation + 1) % generation_count;
    idle_of(listener.generation).store(0);
    board->generation.store(listener.generation);
    return true;
}

// Forgets and reaps every process that has ended: the spares' processes
// become this listener's children when their parents end before them.
// Returns how many were reaped.
int reap_ended(int child_end_fd) {
    return reap_ended_children(child_end_fd, [](int pid) {
        // Before the reaping, while the pid cannot be given to anyone else.
        const int high = used_slots();
        bool served = false;
        for (int i = 0; i < high; ++i) {
            if (slots[i].pid.load(std::memory_order_relaxed) != pid) continue;
            served = slots[i].state.load() == slot_busy;
            free_slot(i);
        }
        // Only a process that served a request has its scripts' session
        // killed (adopted leftovers of other requests are only reaped).
        return served;
    });
}

// Reports what the spares left on the board for the listener to write.
void take_reports(SpareListener& listener) {
    int error = board->fork_error.exchange(0);
    if (error != 0 && failure_note_due(listener)) log_fork_failure(error);
    if (board->accept_error.exchange(0) != 0) write_error_log("socket error: accept failed");
    if (board->no_room.exchange(0) != 0) note_cap(listener);
    if (board->renew.exchange(0) != 0) new_generation(listener);
}

[[noreturn]] void shut_down(SpareListener& listener) {
    write_error_log("quillsrv: caught SIGTERM, shutting down");
    // First the retire pipe: a spare that a busy process is forking just
    // now finds it ended and leaves at once.
    close_handle(listener.retire_write);
    socket_shutdown(listener.listen_fd);
    close_handle(listener.listen_fd);
    // Only the processes of the board, never this listener's own group; one
    // that has started scripts leads a session that they share.
    // Only the pids of its own descendants: the processes that write the
    // board may have written any number there.
    std::vector<int> leaders;
    const int high = used_slots();
    for (int i = 0; i < high; ++i) {
        int pid = slots[i].pid.load();
        if (pid > 0 && slots[i].state.load() != slot_free && descends_from_this_process(pid)) leaders.push_back(pid);
    }
    end_sessions(leaders);
    end_process(0);
}

// ---- a spare ------------------------------------------------------------------

constexpr int accept_backoff_ms = 100;

}  // namespace

bool parse_spare_handles(std::string_view text, SpareHandles& out) {
    int* fields[] = {&out.listen, &out.board, &out.retire, &out.wake, &out.handover, &out.slot};
    constexpr std::size_t count = sizeof fields / sizeof fields[0];
    for (std::size_t k = 0; k < count; ++k) {
        int value = -1;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc{} || value < 0) return false;
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
        *fields[k] = value;
        if (k + 1 < count) {
            if (text.empty() || text.front() != ',') return false;
            text.remove_prefix(1);
        }
    }
    return text.empty();
}

[[noreturn]] void run_spare_listener(int listen_fd, int signal_fd, int child_end_fd,
                                     const ProcessIdentity* identity) {
    SpareListener listener;
    listener.listen_fd = listen_fd;
    listener.identity = identity;
    prepare_command(listener.command, identity);
    int slot_count = server_settings.max_processes;
    void* memory = nullptr;
    const int proxy_count = static_cast<int>(server_settings.trusted_proxies.size());
    listener.board_fd = shared_memory_create(board_size(slot_count, proxy_count), memory);
    int wake[2];
    int handover[2];
    if (listener.board_fd == -1 || !make_pipe(wake, 0) || !handover_pair(handover) || !adopt_orphans()) {
        int error = last_error();
        stream_write(standard_error, "quillsrv: could not prepare the spare processes\n" + error_text(error) + "\n");
        end_process(1);
    }
    attach_board(memory, slot_count, proxy_count);
    board->proxy_count = proxy_count;
    board->slot_count = slot_count;
    board->per_client = server_settings.max_processes_per_client;
    board->user_configured = !server_settings.user.empty();
    for (int k = 0; k < proxy_count; ++k)
        set_client_text(proxies[k], server_settings.trusted_proxies[static_cast<std::size_t>(k)]);
    listener.handover_read = handover[0];
    listener.handover_write = handover[1];
    listener.wanted = server_settings.spare_processes < slot_count ? server_settings.spare_processes : slot_count;
    board->wanted.store(listener.wanted);
    listener.wake_read = wake[0];
    listener.wake_write = wake[1];
    set_nonblocking(wake[0], true);
    set_nonblocking(wake[1], true);
    listener.generation = generation_count - 1;
    new_generation(listener);
    refill(listener);

    // A busy server ends processes by the thousand a second. They free their
    // entries themselves; the listener reaps them in rounds at most this
    // often instead of waking for each one.
    constexpr int reap_round_ms = 10;
    std::int64_t reap_after = -1;
    for (;;) {
        int wait = -1;
        if (spares_missing(listener.generation, listener.wanted)) {
            wait = refill_interval_ms;
            if (listener.backoff_until >= 0) {
                std::int64_t left = listener.backoff_until - monotonic_ms();
                wait = left < 0 ? 0 : static_cast<int>(left);
            }
        }
        if (!listener.held.list.empty() && (wait < 0 || wait > refill_interval_ms)) wait = refill_interval_ms;
        const std::int64_t now = monotonic_ms();
        const bool reap_due = now >= reap_after;
        if (!reap_due && (wait < 0 || wait > reap_after - now)) wait = static_cast<int>(reap_after - now);
        const int fds[] = {signal_fd, reap_due ? child_end_fd : -1, listener.wake_read, listener.handover_read};
        int ready = wait_readable_any(fds, 4, wait);
        if (ready > 0 && (ready & 4)) {
            char bytes[256];
            while (read_handle(listener.wake_read, bytes, sizeof bytes) > 0) {
            }
        }
        if (monotonic_ms() >= reap_after && reap_ended(child_end_fd) > 0) reap_after = monotonic_ms() + reap_round_ms;
        take_reports(listener);
        if (ready > 0 && (ready & 8)) take_handed_connections(listener);
        // Held connections go first when processes have ended.
        if (!listener.held.list.empty()) start_held(listener);
        if (ready > 0 && (ready & 1)) {
            ListenerSignal taken = take_listener_signal(signal_fd);
            if (taken == ListenerSignal::terminate) shut_down(listener);
            if (taken == ListenerSignal::reopen_logs) {
                reopen_logs();
                write_error_log("quillsrv: caught SIGHUP, logs reopened");
                new_generation(listener);
            }
        }
        refill(listener);
    }
}

int take_spare_connection(const SpareHandles& handles) {
    std::size_t size = 0;
    void* memory = shared_memory_map(handles.board, size);
    if (memory == nullptr || size < sizeof(SpareBoard)) end_process(1);
    const auto* record = static_cast<const SpareBoard*>(memory);
    const int slot_count = record->slot_count;
    const int proxy_count = record->proxy_count;
    if (slot_count < 0 || proxy_count < 0 || handles.slot >= slot_count || size < board_size(slot_count, proxy_count))
        end_process(1);
    attach_board(memory, slot_count, proxy_count);
    // Before the wait, which the scripts of the lineage, run by the same
    // user, must not take over (see leave_root).
    if (record->user_configured != 0) forbid_tracing();
    close_handle(handles.board);
    own_slot = handles.slot;
    wake_fd = handles.wake;
    slots[own_slot].pid.store(current_process_id());
    // They came through exec; scripts and the processes started below must
    // not get them.
    for (int fd : {handles.listen, handles.retire, handles.wake, handles.handover}) set_inheritable(fd, false);
    // The executable this process runs; a replaced one is noticed below.
    FileIdentity image;
    bool image_known = file_identity(startup.executable, image);

    // Before the connection, as the C library would at its first local time.
    refresh_time_zone();
    // Once for the whole lineage, which inherits them: the stop handlers of
    // a per-connection process, the record of what is not the default, and
    // the batch policy.
    end_started_programs_with_process();
    learn_signal_dispositions();
    run_as_batch_task();
    // The root of the command line: a ServerRoot line read ahead may have
    // changed the settings' root, and every reading starts from this one, as
    // a replaced executable does.
    const std::string root = server_settings.server_root;
    // Once for the lineage too, unless a connection finds a file changed.
    bool configuration_read = read_configuration_ahead();

    int poller = -1;
    std::string client_address;
    SocketAddress peer;
    for (;;) {
        int socket = -1;
        SpareWait got = wait_for_connection(handles.listen, handles.retire, poller, socket, client_address, peer);
        if (got == SpareWait::retired) {
            free_slot(own_slot);
            own_slot = -1;
            end_process(0);
        }
        if (got == SpareWait::failed) {
            board->accept_error.store(1);
            wake_listener();
            sleep_ms(accept_backoff_ms);
            continue;
        }
        // This entry counts as the client's before the others are counted,
        // so that spares taking connections of one client at the same
        // moment cannot pass its limit together (each sees the others).
        set_client(own_slot, client_address);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        // A client that holds its share of processes waits: the listener
        // keeps the connection until one of them ends, and this process
        // stays a spare.
        if (limit_applies(client_address) && processes_of_client(client_address) > board->per_client) {
            // No longer the client's before the listener counts its
            // processes for the connection handed over.
            slots[own_slot].client[0] = '\0';
            if (send_connection(handles.handover, socket, client_address)) {
                close_handle(socket);
                continue;
            }
            // The listener cannot take it now: served at once instead.
            set_client(own_slot, client_address);
        }
        taken_at_ms = monotonic_ms();
        // Looked at before the successor starts, which reads the files again
        // while it waits if they have changed.
        configuration_read = configuration_read && configuration_unchanged();
        FileIdentity now;
        bool replaced = image_known && (!file_identity(startup.executable, now) || now != image);
        if (replaced) {
            board->renew.store(1);
            wake_listener();
        } else if (slots[own_slot].generation != current_generation()) {
            // A renewal has started spares of a new generation: this
            // lineage ends with this connection.
        } else {
            int successor = claim_slot(slots[own_slot].generation);
            if (successor == -1) {
                board->no_room.store(1);
                wake_listener();
            } else {
                int pid = fork_copy();
                if (pid == 0) {
                    // The successor: the spare as it was before this
                    // connection; it waits with the poller it inherited.
                    close_handle(socket);
                    client_address.clear();
                    taken_at_ms = -1;
                    own_slot = successor;
                    slots[own_slot].pid.store(current_process_id());
                    if (!configuration_read) {
                        server_settings.server_root = root;
                        configuration_read = read_configuration_ahead();
                    }
                    continue;
                }
                // The successor writes its pid on its entry itself (as a
                // spare started by the listener does): it may serve a
                // connection and leave its entry before this process runs
                // on.
                if (pid == -1) {
                    board->fork_error.store(last_error());
                    free_slot(successor);
                    wake_listener();
                }
            }
        }
        mark_busy(own_slot);
        // The zone read while this process waited, unless it has changed.
        refresh_time_zone();
        close_handle(poller);
        close_handle(handles.listen);
        close_handle(handles.retire);
        close_handle(handles.handover);
        if (startup.debug_trace) {
            stream_write(standard_output, "[" + current_time_text() + "] quillsrv: socket " +
                                              std::to_string(socket) + " from " + client_address + "\n");
            stream_flush(standard_output);
        }
        if (replaced) {
            // Served by the new executable, started as the other model
            // starts every per-connection process; the entry stays taken
            // under this pid until the listener reaps it.
            std::string number;
            append_number(number, socket);
            std::vector<const char*> words = {startup.executable.c_str(), "-d", root.c_str(),
                                              "-f", startup.config_file.c_str(), "-i", number.c_str()};
            // The handed-down logs are still open across this exec.
            std::string logs;
            if (startup.inherited_error_log >= 0) {
                append_number(logs, startup.inherited_error_log);
                logs += ',';
                append_number(logs, startup.inherited_transfer_log);
                words.insert(words.end(), {"-e", logs.c_str()});
            }
            if (startup.debug_trace) words.push_back("-g");
            words.push_back(nullptr);
            end_batch_task();
            exec_keeping(startup.executable.c_str(), const_cast<char* const*>(words.data()), socket);
            // The exec failed: this process serves the connection itself.
        }
        // Served here: the accept has read the peer's address already.
        if (!client_address.empty()) set_accepted_peer(socket, peer);
        startup.configuration_read = configuration_read;
        if (!configuration_read) server_settings.server_root = root;
        return socket;
    }
}

long long spare_connection_taken_ms() { return taken_at_ms; }

void release_spare_slot() {
    if (board == nullptr || own_slot < 0) return;
    free_slot(own_slot);
    own_slot = -1;
    if (spares_missing(current_generation(), board->wanted.load())) wake_listener();
}

}  // namespace quillsrv
