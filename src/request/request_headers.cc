// Request header lines, and the HTTP_ variables made of them for scripts.
#include "request/request_headers.h"

#include <charconv>

#include "config/server_config.h"
#include "request/error_pages.h"
#include "request/request_reader.h"
#include "request/request_state.h"
#include "util/strings.h"

namespace quillsrv {

std::string header_to_env_name(std::string_view name) {
    std::string env = "HTTP_";
    for (char c : name) env += c == '-' ? '_' : ascii_upper(c);
    return env;
}

bool merge_header(std::string_view env_name, std::string_view value) {
    for (std::string& entry : request.header_env) {
        if (entry.size() > env_name.size() && entry.compare(0, env_name.size(), env_name) == 0 &&
            entry[env_name.size()] == '=') {
            entry += ", ";
            entry.append(value);
            return true;
        }
    }
    return false;
}

const char* request_header_value(std::string_view name) {
    const std::string env_name = header_to_env_name(name);
    for (const std::string& entry : request.header_env) {
        if (entry.size() > env_name.size() && entry.compare(0, env_name.size(), env_name) == 0 &&
            entry[env_name.size()] == '=')
            return entry.c_str() + env_name.size() + 1;
    }
    return nullptr;
}

namespace {
// Protocol format: "HTTP/" major "." minor, both runs of digits.
bool protocol_at_least_1_1(std::string_view protocol) {
    constexpr std::string_view prefix = "HTTP/";
    if (!protocol.starts_with(prefix)) return false;
    protocol.remove_prefix(prefix.size());
    long long major = 0;
    long long minor = 0;
    auto first = std::from_chars(protocol.data(), protocol.data() + protocol.size(), major);
    if (first.ec != std::errc{} || first.ptr == protocol.data() || first.ptr == protocol.data() + protocol.size() ||
        *first.ptr != '.')
        return false;
    const char* minor_start = first.ptr + 1;
    auto second = std::from_chars(minor_start, protocol.data() + protocol.size(), minor);
    if (second.ec != std::errc{} || second.ptr == minor_start || second.ptr != protocol.data() + protocol.size())
        return false;
    return major > 1 || (major == 1 && minor >= 1);
}
}  // namespace

bool continue_expected() {
    const char* expect = request_header_value("Expect");
    return expect != nullptr && equals_ignoring_case(trimmed(expect), "100-continue") &&
           protocol_at_least_1_1(request.protocol);
}

void get_mime_headers(int socket, LineBuffer& head, ResponseStream& out) {
    std::string line;
    int lines = 0;
    for (;;) {
        // One byte more than a line may hold tells a line that is too long.
        int result = read_socket_line(line, max_header_line_length + 2, socket, server_settings.timeout, &head);
        if (result == line_without_end || line.size() > max_header_line_length)
            send_error_page(400, "header line too long", out);
        if (result != 0 || line.empty()) break;
        if (++lines > header_line_limit) send_error_page(400, "too many header lines", out);
        int colon = first_index_of(line, ':');
        if (colon < 0) continue;
        std::string_view name(line.data(), static_cast<std::size_t>(colon));
        std::string_view value(line);
        value.remove_prefix(static_cast<std::size_t>(colon) + 1);
        skip_white_space(value);
        if (equals_ignoring_case(name, "Content-type")) {
            request.content_type = value;
            continue;
        }
        if (equals_ignoring_case(name, "Authorization")) {
            request.auth_line = value;
            continue;
        }
        if (equals_ignoring_case(name, "Content-length")) {
            // A signed decimal number: an optional sign, then digits.
            std::string_view digits = value;
            bool negative = !digits.empty() && digits.front() == '-';
            if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
            long long length = 0;
            auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), length);
            if (!digits.empty() && is_digit(digits.front()) && parsed.ec == std::errc{})
                request.content_length = negative ? -length : length;
            continue;
        }
        if (equals_ignoring_case(name, "If-modified-since")) request.if_modified_since = value;
        // A body in a transfer coding (chunks) has no length a script could
        // read by: the request is refused once its headers are read.
        if (equals_ignoring_case(name, "Transfer-encoding") && !equals_ignoring_case(trimmed(value), "identity"))
            request.transfer_coded = true;
        // A client must not choose the proxy a script's own requests go
        // through (HTTP_PROXY is read as a proxy setting by many programs);
        // a name holding "=" would make an entry whose name is not its own;
        // a name holding "_" would share its variable with the hyphenated
        // name ('X_Forwarded_For' with 'X-Forwarded-For'), past a proxy that
        // screens only the hyphenated one.
        if (equals_ignoring_case(name, "Proxy") || first_index_of(name, '=') >= 0 || first_index_of(name, '_') >= 0)
            continue;
        std::string env_name = header_to_env_name(name);
        if (merge_header(env_name, value)) continue;
        env_name += '=';
        env_name.append(value);
        request.header_env.push_back(std::move(env_name));
    }
}

}  // namespace quillsrv
