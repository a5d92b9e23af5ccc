// The server configuration file and the settings it fills.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server/response_stream.h"

namespace quillsrv {

struct ServerSettings {
    bool standalone = true;
    int port = 80;
    std::string server_root = "/quillsrv";
    std::string error_log_path;
    std::string transfer_log_path;
    std::string pid_file_path;
    std::string server_admin = "webmaster";
    std::optional<std::string> server_name;
    std::string config_path;
    std::string resource_config_path;
    std::string access_config_path;
    std::string types_config_path;
    int timeout = 1200;
    bool identity_check = false;
    // The listener starts no process for a new connection while this many
    // of its per-connection processes run.
    int max_processes = 256;
    // The address the listener binds, as written: "*" (every IPv4
    // address), "::" (every IPv6 and IPv4 address), or one literal address.
    std::string listen_address = "*";
    // Off: the client's address stands for its name; only a host rule
    // looks the name up.
    bool reverse_lookups = true;
    // Peers whose X-Forwarded-For header names the client, as address texts.
    std::vector<std::string> trusted_proxies;
    // 0: the listener starts a process for each connection it accepts.
    // Above 0: about this many processes wait, started ahead, and accept
    // the connections themselves.
    int spare_processes = 0;
    // Who serves clients and runs scripts when the listener starts as root;
    // empty: no switch.
    std::string user;
    std::string group;
    // Seconds from the connection within which the request line and all
    // header lines must have arrived; 0: no bound but the per-line timeout.
    int request_timeout = 60;
    // Per-connection processes one client address may hold at once.
    int max_processes_per_client = 32;
};
extern ServerSettings server_settings;

// Reads the file named by config_path into server_settings. Messages go to
// `messages`; every fatal error ends the process with status 1.
void parse_server_config(ResponseStream& messages);

}  // namespace quillsrv
