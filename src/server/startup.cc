// Start-up of both roles: the command line, the configuration, the logs,
// then either the listener or the one request of a per-connection process.
#include "server/startup.h"

#include <new>

#include "config/config_reader.h"
#include "config/loader.h"
#include "config/server_config.h"
#include "request/error_pages.h"
#include "request/logs.h"
#include "request/request_reader.h"
#include "server/connection.h"
#include "server/listener.h"
#include "server/platform.h"
#include "server/response_stream.h"
#include "server/spares.h"
#include "server/user_switch.h"
#include "util/connection_identity.h"
#include "util/paths.h"
#include "util/strings.h"

namespace quillsrv {

StartupSettings startup;

namespace {

// Released when an allocation fails, so that the out-of-memory page can
// still be written.
char* memory_reserve = nullptr;

void on_out_of_memory() {
    delete[] memory_reserve;
    memory_reserve = nullptr;
    std::set_new_handler(nullptr);
    send_error_page(out_of_memory, "", response_stream.fd >= 0 ? response_stream : standard_error);
}

[[noreturn]] void usage() {
    stream_write(standard_error, banner_line);
    stream_write(standard_error, "Usage: " + startup.program_path +
                                     " [-d directory] [-f file] [-t] [-v] [-h] [-i n] [-e e,t] [-g] [-s]"
                                     " [-l L,B,R,W,H,S]\n");
    // Every option the scanner takes: -i, -e and -l are how the listener
    // starts its processes, -s is for testing the listener.
    stream_write(standard_error,
                 "\t-d directory : specify an alternate initial ServerRoot\n"
                 "\t-f file :      specify an alternate ServerConfigFile\n"
                 "\t-t :           check the configuration and exit\n"
                 "\t-v :           display program version\n"
                 "\t-h, -? :       display this text\n"
                 "\t-i n :         serve the connected socket n (one request)\n"
                 "\t-e e,t :       write the error and transfer logs on descriptors e and t\n"
                 "\t-g :           trace each connection\n"
                 "\t-s :           start no process for a connection (testing)\n"
                 "\t-l L,B,R,W,H,S : wait as a spare of the listener\n");
    end_process(1);
}

// "-e 5,6": the descriptors of the error and the transfer log.
void take_log_numbers(std::string_view value) {
    long long error_fd = -1;
    long long transfer_fd = -1;
    if (!take_integer(value, error_fd) || value.empty() || value.front() != ',') return;
    value.remove_prefix(1);
    if (!take_integer(value, transfer_fd) || !value.empty() || error_fd < 0 || transfer_fd < 0) return;
    startup.inherited_error_log = static_cast<int>(error_fd);
    startup.inherited_transfer_log = static_cast<int>(transfer_fd);
}

// A conventional single-letter option scanner over "d:e:f:i:l:h?vsgt": an
// argument is attached ('-d/www') or the next word; scanning stops at the
// first word that is not an option, at "-" and after "--".
void scan_options(int argc, char** argv) {
    std::string_view name = startup.program_path;
    int slash = last_index_of(name, '/');
    if (slash >= 0) name.remove_prefix(static_cast<std::size_t>(slash) + 1);
    const std::string_view with_argument = "defil";
    const std::string_view plain = "h?vsgt";
    for (int i = 1; i < argc; ++i) {
        std::string_view word = argv[i];
        if (word == "--") break;
        if (word.size() < 2 || word[0] != '-') break;
        for (std::size_t k = 1; k < word.size(); ++k) {
            char letter = word[k];
            if (with_argument.find(letter) != std::string_view::npos) {
                std::string value;
                if (k + 1 < word.size()) {
                    value = word.substr(k + 1);
                } else if (i + 1 < argc) {
                    value = argv[++i];
                } else {
                    stream_write(standard_error, std::string(name) + ": option requires an argument -- " + letter + "\n");
                    usage();
                }
                if (letter == 'd') server_settings.server_root = value;
                if (letter == 'f') startup.config_file = value;
                if (letter == 'l') {
                    if (!parse_spare_handles(value, startup.spare_handles)) usage();
                    startup.spare = true;
                }
                if (letter == 'e') take_log_numbers(value);
                if (letter == 'i') {
                    connection.client_socket = static_cast<int>(text_to_integer(value));
                    startup.socket_given = true;
                }
                break;
            }
            if (plain.find(letter) == std::string_view::npos) {
                stream_write(standard_error, std::string(name) + ": illegal option -- " + letter + "\n");
                usage();
            }
            switch (letter) {
            case 'g': startup.debug_trace = true; break;
            case 's': startup.no_spawn = true; break;
            case 't': startup.check_only = true; break;
            case 'v':
                stream_write(standard_output, banner_line);
                end_process(1);
            default: usage();  // 'h' and '?'
            }
        }
    }
}

// Seconds the pump's sends may wait beyond the time-out.
constexpr int send_bound_margin = 2;
constexpr int send_bound_limit = 1 << 30;

// Time a client gets to finish sending before the configuration-error
// answer closes its connection.
constexpr int configuration_error_linger_ms = 2000;

// A per-connection process whose configuration cannot be read still answers
// its client, and says why in the error log as well as on standard error.
// The listener (standalone, no -i) only reports, as it always has.
void answer_configuration_error(std::string_view lines) {
    if (!startup.socket_given && server_settings.standalone) return;
    open_error_log_if_closed();
    std::string line(lines);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    for (char& c : line) c = c == '\n' ? ' ' : c;
    write_error_log(line);
    // Under inetd the connection is the standard input.
    const int socket = startup.socket_given ? connection.client_socket : 0;
    ResponseStream out{socket, {}, false, false};
    write_configuration_error_page(out);
    socket_close_gracefully(socket, configuration_error_linger_ms);
}

[[noreturn]] void serve_connection() {
    // Before the first client byte: a process not started by a listener
    // that switched it gives up root here.
    leave_root();
    // A stop signal ends this process's scripts too, whoever sends it.
    end_started_programs_with_process();
    // Without a listener to notice, a kill that leaves this process no say
    // must not leave its scripts behind.
    if (!logs_inherited()) end_started_programs_if_killed();
    int socket = connection.client_socket;
    socket_set_no_delay(socket);
    // Bounds the pump's sends, so that a client that stops reading cannot
    // hold the process much past the time-out. The margin lets the main
    // flow's alarm, which logs the send time-out, notice such a client
    // first while it is writing.
    socket_set_send_timeout(socket, server_settings.timeout > 0 && server_settings.timeout < send_bound_limit
                                        ? server_settings.timeout + send_bound_margin
                                        : server_settings.timeout);
    server_settings.port = get_local_port(socket, standard_output);
    // Stores its answer in request.remote_ident.
    if (server_settings.identity_check) get_remote_ident(socket);
    open_response_channel();
    process_request(socket, response_stream);
    finish_and_exit(0);
}

// -t: everything a per-connection process reads and opens before it serves
// (the four configuration files, the logs, the server name) with the same
// messages; no port, no process, no log line.
[[noreturn]] void check_configuration() {
    load_configuration(standard_error);
    resolve_user_switch();
    open_logs();
    determine_server_name();
    // A line the server reads past was still reported: the check fails.
    if (syntax_report_count() > 0) end_process(1);
    stream_write(standard_output, "quillsrv: configuration OK\n");
    end_process(0);
}

}  // namespace

void server_main(int argc, char** argv) {
    memory_reserve = new char[64 * 1024];
    std::set_new_handler(on_out_of_memory);
    ignore_broken_pipe();
    startup.program_path = argc > 0 ? argv[0] : "quillsrv";
    scan_options(argc, argv);
    server_settings.config_path = join_path(server_settings.server_root, startup.config_file);
    if (startup.spare) {
        // A spare of the listener: the configuration it read while it waited
        // serves its connection if no file of it has changed since; else it
        // is read once the connection is there, as by every per-connection
        // process.
        startup.executable = startup.program_path;
        connection.client_socket = take_spare_connection(startup.spare_handles);
        connection.accepted_here = true;
        startup.socket_given = true;
    }
    if (startup.check_only) check_configuration();
    if (startup.inherited_error_log >= 0)
        use_inherited_logs(startup.inherited_error_log, startup.inherited_transfer_log);
    set_configuration_failure(answer_configuration_error);
    if (startup.configuration_read)
        use_configuration_read_ahead();
    else
        load_configuration(standard_error);
    if (!logs_inherited()) open_logs();
    determine_server_name();
    if (server_settings.standalone && !startup.socket_given) run_listener();
    serve_connection();
}

}  // namespace quillsrv
