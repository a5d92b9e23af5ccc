// The one record of the request a per-connection process serves.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillsrv {

using SendTimeoutHook = void (*)();

// Sizes that decide behaviour: a request line holds 8191 characters, a
// header line of a request or of a script's answer 8192 (a longer one is
// refused, not cut), configuration texts 255.
constexpr std::size_t request_line_size = 8192;
constexpr std::size_t max_header_line_length = 8192;
constexpr std::size_t text_size = 256;

struct RequestState {
    std::string method;
    std::string url_path;
    std::string query_args;
    std::string protocol;
    std::string logged_request_line;
    std::string request_uri;            // the URL word of the request line
    bool transfer_coded = false;        // a Transfer-encoding other than identity
    bool simple_request = false;
    bool header_only = false;

    // The response group, reset for every request line.
    std::string content_type;
    std::string content_encoding;
    long long content_length = -1;
    std::string location;
    std::string last_modified;
    std::string content_range;             // "bytes a-b/size" of a part
    std::string if_modified_since;
    std::string auth_line;
    std::vector<std::string> header_env;   // "HTTP_NAME=value", arrival order
    std::optional<std::string> extra_headers;
    std::optional<std::string> status_line;

    int status = -1;
    long long bytes_sent = -1;

    std::optional<std::string> remote_name;
    std::optional<std::string> remote_addr;
    std::string remote_host = "UNKNOWN_HOST";
    std::optional<std::string> remote_ident;
    std::string auth_user;

    bool access_allowed = false;
    unsigned char dir_options = 0;
    SendTimeoutHook send_timeout_hook = nullptr;
};
extern RequestState request;

// Option bits of a directory.
constexpr unsigned char option_indexes = 0x01;
constexpr unsigned char option_includes = 0x02;
constexpr unsigned char option_follow_symlinks = 0x04;
constexpr unsigned char option_exec_cgi = 0x08;
constexpr unsigned char option_unset = 0x10;
constexpr unsigned char option_no_exec = 0x20;
constexpr unsigned char option_symlinks_if_owner = 0x40;
constexpr unsigned char option_all = 0x0F;

// Method indexes of the access rules.
constexpr int method_get = 0;
constexpr int method_put = 1;
constexpr int method_post = 2;
constexpr int method_delete = 3;

// Empties the response group, as after reading a request line.
void reset_response_group();

}  // namespace quillsrv
