// Tests of the identification lookup against a fake service on loopback.
#include "util/rfc931.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "config/server_config.h"
#include "request/logs.h"
#include "server/alarm.h"
#include "server/platform.h"

namespace quillsrv {
namespace {

// Runs real lookups over loopback sockets: a thread in the test process plays the identification
// service for one connection, while the test's own thread calls rfc931() with that service's port.
// The two fixed port numbers below are what the query has to carry and what a matching reply has
// to repeat; the service itself listens on a port the system picks. The service thread fills
// `query` without a lock, so a test joins the thread before it reads the text. The last test needs
// no socket and hands reply lines straight to the parser.
constexpr std::uint32_t loopback = 0x7F000001;
constexpr int client_port = 4242;
constexpr int server_port = 8080;

// ::1, or false when this host has no IPv6 loopback.
bool ipv6_loopback(SocketAddress& out) {
    // Parsing only proves that the text is an address. Whether this host has it shows in the trial
    // bind that follows.
    if (!parse_numeric_address("::1", out)) return false;
    int fd = socket_create_bound(out);
    close_handle(fd);
    // The descriptor is closed by now; only the sign of its number is used, as the result of the
    // bind.
    return fd >= 0;
}

// A listening socket on a free loopback port.
int listen_on_loopback(int& port, const SocketAddress& where = {loopback, 0}) {
    int fd = socket_create_bound(where);
    EXPECT_GE(fd, 0);
    // Listening starts before the function returns, so a client may connect before the service
    // thread has reached its accept: the system queues the connection.
    EXPECT_TRUE(socket_listen(fd));
    SocketAddress local;
    // With port 0 the system chooses the port during the bind, so the number has to be read back
    // from the socket.
    EXPECT_TRUE(socket_local_address(fd, local));
    port = local.port;
    return fd;
}

// Serves one identification exchange: records the query line, sends
// `reply` and closes.
struct FakeIdentService {
    int listen_fd = -1;
    int port = 0;
    std::string query;
    std::thread thread;

    explicit FakeIdentService(std::string reply, const SocketAddress& where = {loopback, 0}) {
        listen_fd = listen_on_loopback(port, where);
        // The thread owns its copy of the reply but reaches the other members through `this`. That
        // pointer stays good because the struct can be neither copied nor moved, and its
        // destructor joins the thread.
        thread = std::thread([this, reply = std::move(reply)] {
            std::string address;
            int fd = socket_accept(listen_fd, address);
            if (fd < 0) return;
            char c;
            // Reads single bytes so as to stop exactly at the line end: the client then waits for
            // its answer, and asking for more would leave both sides waiting. The expected query
            // is 12 bytes long; the limit of 100 ends a query that has no line end.
            while (query.size() < 100 && socket_receive(fd, &c, 1) == 1) {
                query += c;
                if (c == '\n') break;
            }
            // An empty reply sends nothing, so the client sees the connection close without a
            // line.
            socket_send(fd, reply.data(), reply.size());
            close_handle(fd);
        });
    }
    ~FakeIdentService() {
        // The join comes first because the thread still uses `listen_fd`, and because destroying a
        // joinable std::thread ends the process. If no client ever connects, this waits as long as
        // the accept does.
        if (thread.joinable()) thread.join();
        close_handle(listen_fd);
    }
};

std::string lookup_with_reply(const std::string& reply, std::string* query = nullptr) {
    FakeIdentService service(reply);
    std::string name = rfc931({loopback, client_port}, {loopback, server_port}, service.port);
    // The join makes the thread's writes to `query` visible here. It also leaves the thread
    // unjoinable, which the destructor checks.
    service.thread.join();
    service.thread = std::thread();
    if (query) *query = service.query;
    return name;
}

TEST(Rfc931, SendsBothPortsAndReadsTheUserName) {
    std::string query;
    EXPECT_EQ(lookup_with_reply("4242 , 8080 : USERID : UNIX : joe\r\n", &query), "joe");
    EXPECT_EQ(query, "4242,8080,\r\n");
    // A finished lookup must leave no alarm pending that could go off later in the process.
    EXPECT_FALSE(alarm_armed());
}

TEST(Rfc931, AsksOverIpv6ForAnIpv6Client) {
    SocketAddress v6;
    if (!ipv6_loopback(v6)) GTEST_SKIP() << "no IPv6 loopback";
    FakeIdentService service("4242 , 8080 : USERID : UNIX : joe\r\n", v6);
    // Both ends keep the ::1 address and differ only in the port, so the query text is the same as
    // over IPv4.
    SocketAddress client = v6, server = v6;
    client.port = client_port;
    server.port = server_port;
    EXPECT_EQ(rfc931(client, server, service.port), "joe");
    service.thread.join();
    service.thread = std::thread();
    EXPECT_EQ(service.query, "4242,8080,\r\n");
}

TEST(Rfc931, AcceptsOnlyAMatchingUseridReply) {
    // The last row has the right form but no line end, and fails here although parse_ident_reply()
    // accepts such a line: the line end is a demand of the exchange, not of the parser. The row of
    // 300 letters shows a long name being cut to 255 rather than refused.
    struct Case {
        std::string reply, name;
    } const cases[] = {
        {"4242,8080:USERID:UNIX:joe\r\n", "joe"},
        {"4242,8080 : USERID :OTHER, US-ASCII: joe smith\n", "joe"},  // one word
        {"4242,8080:USERID:UNIX:" + std::string(300, 'n') + "\n", std::string(255, 'n')},
        {"4243,8080:USERID:UNIX:joe\r\n", "unknown"},  // other ports
        {"4242,8081:USERID:UNIX:joe\r\n", "unknown"},
        {"4242,8080:ERROR:NO-USER\r\n", "unknown"},
        {"4242,8080:USERID::joe\r\n", "unknown"},       // empty system type
        {"4242,8080:USERID:UNIX:\r\n", "unknown"},      // no user name
        {"4242,8080:userid:UNIX:joe\r\n", "unknown"},
        {"", "unknown"},                                 // closed without a line
        {"4242,8080:USERID:UNIX:joe", "unknown"},        // no line end
    };
    for (const Case& c : cases) EXPECT_EQ(lookup_with_reply(c.reply), c.name) << c.reply;
}

TEST(Rfc931, RefusedConnectionGivesUnknown) {
    int port = 0;
    // Opened only to obtain a port number from the system.
    int fd = listen_on_loopback(port);
    close_handle(fd);  // nothing listens there any more
    EXPECT_EQ(rfc931({loopback, client_port}, {loopback, server_port}, port), "unknown");
}

TEST(Rfc931, UnbindableServerAddressIsLogged) {
    namespace fs = std::filesystem;
    // The process number keeps test processes that run at the same time out of each other's logs.
    fs::path directory = fs::temp_directory_path() / ("quillsrv-rfc931-" + std::to_string(current_process_id()));
    fs::create_directories(directory);
    server_settings.error_log_path = (directory / "error_log").string();
    server_settings.transfer_log_path = (directory / "access_log").string();
    open_logs();

    // 192.0.2.1 belongs to no interface here.
    EXPECT_EQ(rfc931({loopback, client_port}, {0xC0000201, server_port}, 1), "unknown");

    std::string log;
    // If the log cannot be opened, `log` stays empty and the check below fails. Only the first 512
    // bytes are searched.
    if (std::FILE* file = std::fopen(server_settings.error_log_path.c_str(), "rb")) {
        char buffer[512];
        std::size_t count = std::fread(buffer, 1, sizeof buffer, file);
        log.assign(buffer, count);
        std::fclose(file);
    }
    // The bracket stands for the end of whatever precedes the message, so the varying part of the
    // line need not be known; the line feed shows that nothing follows "bind".
    EXPECT_NE(log.find("] rfc931: bind\n"), std::string::npos) << log;
    fs::remove_all(directory);
}

// Failure is the empty string here, not "unknown". A plus sign before the port is accepted while a
// minus sign makes it another number, the system type may hold blanks, and the keyword has to
// match as a whole: USERIDX is refused.
TEST(ParseIdentReply, FollowsTheReplyFormat) {
    struct Case {
        std::string_view line;
        std::string_view name;
    } const cases[] = {
        {"4242 , 8080 : USERID : UNIX : joe", "joe"},
        {"  4242,8080:USERID:UNIX:joe", "joe"},
        {"4242,8080: USERID :UNIX:joe", "joe"},
        {"+4242,8080:USERID:UNIX:joe", "joe"},
        {"4242 ,8080 :USERID:a b c:   joe  extra", "joe"},
        {"-4242,8080:USERID:UNIX:joe", ""},
        {"4242;8080:USERID:UNIX:joe", ""},
        {"4242,8080:USERIDX:UNIX:joe", ""},
        {"4242,8080:USERID:UNIX", ""},
        {"x", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_ident_reply(c.line, 4242, 8080), c.name) << c.line;
}

}  // namespace
}  // namespace quillsrv
