// The server configuration file: how the server runs, who it is, and where
// the other files and the logs live.
#include "config/server_config.h"

#include <string>
#include <utility>

#include "config/config_reader.h"
#include "server/platform.h"
#include "util/config_line.h"
#include "util/paths.h"
#include "util/strings.h"

namespace quillsrv {

ServerSettings server_settings;

namespace {

constexpr long long max_process_limit = 1000000;
constexpr long long max_seconds = 1000000;

// The six file paths that follow the server root unless a line names them.
void join_file_paths_to_root() {
    // In place: when a ServerRoot line sets the root again, the paths keep
    // their room.
    ServerSettings& s = server_settings;
    join_path_into(s.error_log_path, s.server_root, "logs/error.log");
    join_path_into(s.transfer_log_path, s.server_root, "logs/access.log");
    join_path_into(s.pid_file_path, s.server_root, "logs/httpd.pid");
    join_path_into(s.resource_config_path, s.server_root, "conf/srm.cnf");
    join_path_into(s.access_config_path, s.server_root, "conf/access.cnf");
    join_path_into(s.types_config_path, s.server_root, "conf/mime.typ");
}

// Only a leading "/" makes a file path absolute here; anything else, a drive
// prefix included, is taken relative to the server root in force.
void set_file_path(std::string& field, std::string_view word) {
    if (!word.empty() && word.front() == '/')
        field.assign(word);
    else
        join_path_into(field, server_settings.server_root, word);
}

int to_int(std::string_view text) {
    return static_cast<int>(text_to_integer(text));
}

void set_server_type(std::string_view rest, ConfigPlace& place) {
    // The whole rest is compared, so a trailing word or comment is refused.
    if (equals_ignoring_case(rest, "inetd"))
        server_settings.standalone = false;
    else if (equals_ignoring_case(rest, "standalone"))
        server_settings.standalone = true;
    else
        report_syntax_error(place, {"ServerType is either inetd or standalone.\n"});
}

constexpr long long highest_port = 65535;

// The leading digits count ("81x" is 81); a word without them, or a number
// no socket can bind, is refused rather than left to become some other port.
void set_port(std::string_view rest, ConfigPlace& place) {
    long long value = text_to_integer(take_config_word(rest));
    if (value < 1 || value > highest_port)
        report_syntax_error(place, {"Port must be a number from 1 to 65535.\n"});
    server_settings.port = static_cast<int>(value);
}

void set_server_admin(std::string_view rest, ConfigPlace&) {
    server_settings.server_admin.assign(take_config_word(rest));
}

void set_server_name(std::string_view rest, ConfigPlace&) {
    server_settings.server_name.emplace(take_config_word(rest));
}

void set_server_root(std::string_view rest, ConfigPlace& place) {
    std::string_view word = take_config_word(rest);
    if (!path_is_directory(word)) report_syntax_error(place, {word, " is not a valid directory.\n"});
    note_configuration_directory(word);
    server_settings.server_root.assign(word);
    join_file_paths_to_root();
}

// The handler of a keyword whose word names one of the settings' file paths.
template <std::string ServerSettings::*field>
void set_file_path_word(std::string_view rest, ConfigPlace&) {
    set_file_path(server_settings.*field, take_config_word(rest));
}

void set_timeout(std::string_view rest, ConfigPlace&) {
    server_settings.timeout = to_int(rest);
}

void set_identity_check(std::string_view rest, ConfigPlace& place) {
    std::string_view word = take_config_word(rest);
    if (equals_ignoring_case(word, "on"))
        server_settings.identity_check = true;
    else if (equals_ignoring_case(word, "off"))
        server_settings.identity_check = false;
    else  // reported, but the file is read on
        report_syntax(place, {"IdentityCheck must be on or off.\n"});
}

void set_max_processes(std::string_view rest, ConfigPlace& place) {
    std::string_view word = take_config_word(rest);
    long long value = 0;
    std::string_view digits = word;
    if (!take_integer(digits, value) || !digits.empty() || value < 1 || value > max_process_limit)
        report_syntax_error(place, {"MaxProcesses takes a number from 1 to 1000000.\n"});
    server_settings.max_processes = static_cast<int>(value);
}

void set_listen_address(std::string_view rest, ConfigPlace& place) {
    std::string_view word = take_config_word(rest);
    SocketAddress parsed;
    if (word.empty()) report_syntax_error(place, {"ListenAddress needs an address.\n"});
    if (word != "*" && !parse_numeric_address(word, parsed))
        report_syntax_error(place, {"ListenAddress ", word, " is not an IPv4 or IPv6 address, * or ::.\n"});
    server_settings.listen_address.assign(word);
}

void set_reverse_lookups(std::string_view rest, ConfigPlace& place) {
    std::string_view word = take_config_word(rest);
    if (equals_ignoring_case(word, "on"))
        server_settings.reverse_lookups = true;
    else if (equals_ignoring_case(word, "off"))
        server_settings.reverse_lookups = false;
    else
        report_syntax_error(place, {"ReverseLookups must be On or Off.\n"});
}

// Every word an address; kept in the text form that peers are compared in.
void add_trusted_proxies(std::string_view rest, ConfigPlace& place) {
    std::string_view probe = rest;
    if (take_config_word(probe).empty())
        report_syntax_error(place, {"TrustedProxy needs at least one address.\n"});
    for (std::string_view word = take_config_word(rest); !word.empty(); word = take_config_word(rest)) {
        SocketAddress parsed;
        if (!parse_numeric_address(word, parsed))
            report_syntax_error(place, {"TrustedProxy ", word, " is not an IPv4 or IPv6 address.\n"});
        server_settings.trusted_proxies.push_back(address_text(parsed));
    }
}

// Spares past the process cap could never start, so the cap bounds them too
// (the listener keeps at most MaxProcesses of them).
void set_spare_processes(std::string_view rest, ConfigPlace& place) {
    std::string_view word = take_config_word(rest);
    long long value = 0;
    std::string_view digits = word;
    if (!take_integer(digits, value) || !digits.empty() || value < 0 || value > max_process_limit)
        report_syntax_error(place, {"SpareProcesses takes a number from 0 to 1000000.\n"});
    server_settings.spare_processes = static_cast<int>(value);
}

// The whole word a number from `lowest` to `highest`, or the message.
int bounded_number(std::string_view rest, long long lowest, long long highest, ConfigPlace& place,
                   std::string_view message) {
    std::string_view digits = take_config_word(rest);
    long long value = 0;
    if (!take_integer(digits, value) || !digits.empty() || value < lowest || value > highest)
        report_syntax_error(place, {message});
    return static_cast<int>(value);
}

void set_request_timeout(std::string_view rest, ConfigPlace& place) {
    server_settings.request_timeout =
        bounded_number(rest, 0, max_seconds, place, "RequestTimeout takes a number of seconds from 0 to 1000000.\n");
}

void set_max_processes_per_client(std::string_view rest, ConfigPlace& place) {
    server_settings.max_processes_per_client = bounded_number(
        rest, 1, max_process_limit, place, "MaxProcessesPerClient takes a number from 1 to 1000000.\n");
}

// User and Group name who serves once the listener has bound its port; the
// names are looked up by the listener, once, not by every process.
template <std::string ServerSettings::*field>
void set_account_name(std::string_view rest, ConfigPlace& place) {
    std::string_view word = take_config_word(rest);
    if (word.empty())
        report_syntax_error(place, {field == &ServerSettings::user ? "User" : "Group", " needs a name.\n"});
    (server_settings.*field).assign(word);
}

constexpr ConfigKeyword server_keywords[] = {
    {"ServerType", set_server_type},
    {"Port", set_port},
    {"ServerAdmin", set_server_admin},
    {"ServerName", set_server_name},
    {"ServerRoot", set_server_root},
    {"ErrorLog", set_file_path_word<&ServerSettings::error_log_path>},
    {"TransferLog", set_file_path_word<&ServerSettings::transfer_log_path>},
    {"PidFile", set_file_path_word<&ServerSettings::pid_file_path>},
    {"AccessConfig", set_file_path_word<&ServerSettings::access_config_path>},
    {"ResourceConfig", set_file_path_word<&ServerSettings::resource_config_path>},
    {"TypesConfig", set_file_path_word<&ServerSettings::types_config_path>},
    {"Timeout", set_timeout},
    {"IdentityCheck", set_identity_check},
    {"MaxProcesses", set_max_processes},
    {"ListenAddress", set_listen_address},
    {"ReverseLookups", set_reverse_lookups},
    {"TrustedProxy", add_trusted_proxies},
    {"SpareProcesses", set_spare_processes},
    {"RequestTimeout", set_request_timeout},
    {"MaxProcessesPerClient", set_max_processes_per_client},
    {"User", set_account_name<&ServerSettings::user>},
    {"Group", set_account_name<&ServerSettings::group>},
};

}  // namespace

// Accepted lines, one keyword and its argument each:
//   # comment
//   ServerType standalone|inetd        (the whole rest of the line)
//   Port 80                            (leading digits, 1 to 65535)
//   Timeout 1200                       (leading digits; none give 0)
//   ServerRoot /dir                    (an existing directory; resets the
//                                       six file paths below to their defaults)
//   ErrorLog|TransferLog|PidFile|AccessConfig|ResourceConfig|TypesConfig path
//   ServerAdmin word / ServerName word / IdentityCheck on|off
//   MaxProcesses 256                   (1 to 1000000)
//   ListenAddress *|::|address         (dotted IPv4 or an IPv6 literal)
//   ReverseLookups on|off
//   TrustedProxy address...            (lines add up)
//   SpareProcesses 0                   (0 to 1000000)
//   RequestTimeout 60                  (seconds, 0 to 1000000; 0: none)
//   MaxProcessesPerClient 32           (1 to 1000000)
//   User name / Group name             (looked up by the listener)
void parse_server_config(ResponseStream& messages) {
    // server_root and config_path come from the command line and stay.
    ServerSettings& s = server_settings;
    ServerSettings fresh;
    fresh.server_root = std::move(s.server_root);
    fresh.config_path = std::move(s.config_path);
    s = std::move(fresh);
    join_file_paths_to_root();

    InputFile in;
    if (!open_input(in, s.config_path)) {
        int error = last_error();
        report_open_failure(messages, {"quillsrv: could not open server config. file ", s.config_path, "\n"},
                            error);
    }
    note_configuration_file(in, s.config_path);
    ConfigPlace place{messages, s.config_path};
    read_keyword_lines(in, place, server_keywords);
    close_input(in);
}

}  // namespace quillsrv
