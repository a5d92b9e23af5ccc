// The identification lookup.
#include "util/rfc931.h"

#include "request/logs.h"
#include "request/request_reader.h"
#include "server/alarm.h"
#include "server/platform.h"
#include "util/strings.h"

namespace quillsrv {

namespace {

// Room of the query and of the reply line, terminator included.
constexpr std::size_t ident_line_size = 512;
// The longest user name taken from a reply.
constexpr std::size_t ident_name_limit = 255;

// Reads a reply the way the standard scan functions read the format
// "%u , %u : USERID :%*[^:]:%255s": numbers and the name skip the white
// space before them, a blank in the format skips any white space, other
// characters must come next, and the first mismatch ends the reading.
struct ReplyReader {
    std::string_view text;
    bool failed = false;

    void skip_white_space() {
        quillsrv::skip_white_space(text);
    }
    long long number() {
        long long value = -1;
        if (failed || !take_integer(text, value)) {
            failed = true;
            return -1;
        }
        return value;
    }
    void literal(std::string_view expected) {
        if (failed) return;
        if (!text.starts_with(expected)) {
            failed = true;
            return;
        }
        text.remove_prefix(expected.size());
    }
    // At least one character other than `stop`.
    void skip_field(char stop) {
        if (failed) return;
        std::size_t end = text.find(stop);
        if (end == 0) failed = true;
        text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    }
    std::string_view word(std::size_t limit) {
        if (failed) return {};
        skip_white_space();
        std::size_t end = 0;
        while (end < text.size() && end < limit && !is_white_space(text[end])) ++end;
        if (end == 0) failed = true;
        std::string_view result = text.substr(0, end);
        text.remove_prefix(end);
        return result;
    }
};

// The alarm's handler during a lookup: returning makes the waiting read
// give up, which abandons the exchange.
void abandon_lookup() {}

}  // namespace

std::string parse_ident_reply(std::string_view line, int client_port, int server_port) {
    ReplyReader in{line};
    long long remote = in.number();
    in.skip_white_space();
    in.literal(",");
    long long local = in.number();
    in.skip_white_space();
    in.literal(":");
    in.skip_white_space();
    in.literal("USERID");
    in.skip_white_space();
    in.literal(":");
    in.skip_field(':');
    in.literal(":");
    std::string_view name = in.word(ident_name_limit);
    if (in.failed || remote != client_port || local != server_port) return "";
    return std::string(name.substr(0, name.find('\r')));
}

std::string rfc931(const SocketAddress& client, const SocketAddress& server, int ident_service_port) {
    std::string result = unknown_ident;
    int fd = socket_create(server.ipv6);
    if (fd == -1) {
        write_error_log("rfc931: socket");
        return result;
    }
    set_alarm_handler(abandon_lookup);
    set_alarm(ident_time_limit_seconds);
    const std::int64_t deadline = monotonic_ms() + ident_time_limit_seconds * std::int64_t{1000};

    SocketAddress local_query = server;
    local_query.port = 0;
    SocketAddress remote_query = client;
    remote_query.port = ident_service_port;
    if (!socket_bind_address(fd, local_query)) {
        write_error_log("rfc931: bind");
    } else if (socket_connect(fd, remote_query, static_cast<int>(deadline - monotonic_ms()))) {
        std::string query = std::to_string(client.port) + "," + std::to_string(server.port) + ",\r\n";
        socket_send(fd, query.data(), query.size());
        std::string reply;
        if (read_socket_line(reply, ident_line_size, fd, 0) == 0) {
            std::string name = parse_ident_reply(reply, client.port, server.port);
            if (!name.empty()) result = name;
        }
    }

    set_alarm(0);
    set_alarm_handler(nullptr);
    close_handle(fd);
    return result;
}

}  // namespace quillsrv
