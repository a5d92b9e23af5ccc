// Tests of the connection's identity: names, ports and absolute URLs.
#include "util/connection_identity.h"

#include <gtest/gtest.h>

#include "config/server_config.h"
#include "request/request_state.h"
#include "server/platform.h"
#include "util/strings.h"

namespace quillsrv {
namespace {

constexpr std::uint32_t loopback = 0x7F000001;

TEST(FullHostName, PrefersADottedName) {
    struct Case {
        HostEntry host;
        std::optional<std::string> name;
    } const cases[] = {
        {{"www.example.org", {}, {}}, "www.example.org"},
        {{"www", {"www.example.org"}, {}}, "www.example.org"},
        {{"www", {"mail.example.org", "www.lan", "www.example.org"}, {}}, "www.lan"},
        {{"www", {"mail.example.org"}, {}}, std::nullopt},  // does not begin with the official name
        {{"www", {"wwwx", "www2"}, {}}, std::nullopt},
        {{"localhost", {}, {}}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(full_host_name(c.host), c.name) << c.host.official;
}

TEST(ConfirmedHostName, WantsTheAddressAmongTheForwardOnes) {
    const std::uint32_t client = 0x0A000005;
    struct Case {
        std::string name;
        std::vector<std::uint32_t> forward;
        std::optional<std::string> confirmed;
    } const cases[] = {
        {"Host.Example.ORG", {0x0A000001, client}, "host.example.org"},
        {"host", {client}, "host"},
        {"liar.example.org", {0x0A000001}, std::nullopt},
        {"none.example.org", {}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(confirmed_host_name(client, c.name, {c.name, {}, c.forward}), c.confirmed) << c.name;
}

TEST(ConfirmedHostName, ComparesIpv6AddressesToo) {
    SocketAddress client, other, mapped;
    ASSERT_TRUE(parse_numeric_address("2001:db8::5", client));
    ASSERT_TRUE(parse_numeric_address("2001:db8::6", other));
    HostEntry forward{"Six.Example.ORG", {}, {0x0A000005}, {other.address6, client.address6}};
    EXPECT_EQ(confirmed_host_name(client, "Six.Example.ORG", forward), "six.example.org");
    // With the client's IPv6 address gone, the IPv4 entry that remains must not confirm it.
    forward.addresses6 = {other.address6};
    EXPECT_EQ(confirmed_host_name(client, "six.example.org", forward), std::nullopt);
    // An IPv4 client is compared with the IPv4 addresses only.
    ASSERT_TRUE(parse_numeric_address("10.0.0.5", mapped));
    // Plain dotted text parses as IPv4, so the call goes on to the integer overload and finds
    // 0x0A000005. The name returned is the argument in lower case, not the entry's official name,
    // which still reads "Six.Example.ORG".
    EXPECT_EQ(confirmed_host_name(mapped, "four.example.org", forward), "four.example.org");
}

TEST(AddressText, ReadsAndWritesBothFamilies) {
    struct Case {
        std::string_view text;
        bool parses;
        bool ipv6;
        std::string_view written;
    } const cases[] = {
        {"127.0.0.1", true, false, "127.0.0.1"},
        {"0.0.0.0", true, false, "0.0.0.0"},
        {"255.255.255.255", true, false, "255.255.255.255"},
        {"10.200.3.45", true, false, "10.200.3.45"},
        {"192.168.100.9", true, false, "192.168.100.9"},
        {"::1", true, true, "::1"},
        {"0:0:0:0:0:0:0:1", true, true, "::1"},
        {"2001:DB8::5", true, true, "2001:db8::5"},
        {"::ffff:10.0.0.5", true, true, "::ffff:10.0.0.5"},
        {"::", true, true, "::"},
        {"1.2.3", false, false, ""},
        {"256.1.1.1", false, false, ""},
        {"localhost", false, false, ""},
        {"[::1]", false, false, ""},
        {"*", false, false, ""},
        {"", false, false, ""},
    };
    for (const Case& c : cases) {
        SocketAddress address;
        ASSERT_EQ(parse_numeric_address(c.text, address), c.parses) << c.text;
        // A row that must not parse leaves no meaningful address, so its ipv6 and written columns
        // are placeholders.
        if (!c.parses) continue;
        EXPECT_EQ(address.ipv6, c.ipv6) << c.text;
        EXPECT_EQ(address_text(address), c.written) << c.text;
    }
}

TEST(GetRemoteHost, AnIpv4ClientOfADualStackSocketKeepsItsDottedAddress) {
    SocketAddress any6;
    ASSERT_TRUE(parse_numeric_address("::", any6));
    int listen_fd = socket_create_bound(any6);
    if (listen_fd < 0) GTEST_SKIP() << "no IPv6";
    ASSERT_TRUE(socket_listen(listen_fd));
    SocketAddress local;
    ASSERT_TRUE(socket_local_address(listen_fd, local));
    int client_fd = socket_create_bound({loopback, 0});
    ASSERT_TRUE(socket_connect(client_fd, {loopback, local.port}, 5000));
    std::string address;
    int accepted = socket_accept(listen_fd, address);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(address, "127.0.0.1");
    server_settings = ServerSettings{};
    // With lookups off, remote_host must be the address and remote_name stay empty, whatever names
    // the host's tables give loopback.
    server_settings.reverse_lookups = false;
    request = RequestState{};
    get_remote_host(accepted);
    EXPECT_EQ(request.remote_addr, "127.0.0.1");
    EXPECT_EQ(request.remote_host, "127.0.0.1");
    EXPECT_FALSE(request.remote_name.has_value());
    // An accepted socket shares its listener's local port.
    EXPECT_EQ(get_local_port(accepted, standard_output), local.port);
    for (int fd : {accepted, client_fd, listen_fd}) close_handle(fd);
}

// The port appears even when it is 80, the default for http, and an empty path adds no slash.
TEST(ConstructUrl, AlwaysWritesThePort) {
    server_settings = ServerSettings{};
    server_settings.server_name = "www.example.org";
    server_settings.port = 80;
    EXPECT_EQ(construct_url("/docs/"), "http://www.example.org:80/docs/");
    server_settings.port = 8080;
    EXPECT_EQ(construct_url(""), "http://www.example.org:8080");
}

// A name already set makes determine_server_name return before any lookup. Without one, a failed
// lookup would end the whole test process.
TEST(DetermineServerName, KeepsAConfiguredName) {
    server_settings = ServerSettings{};
    server_settings.server_name = "configured.example.org";
    determine_server_name();
    EXPECT_EQ(server_settings.server_name, "configured.example.org");
}

// A connection over loopback: `accepted` is the server's end.
struct LoopbackConnection {
    // -1 marks a handle that was never opened, which the destructor leaves alone.
    int listen_fd = -1, client_fd = -1, accepted = -1;
    int port = 0;
    // Uses EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used
    // in a constructor. A failed step is therefore recorded and the remaining ones still run.
    LoopbackConnection() {
        // Port 0 lets the system choose a free port, which is read back below for the client to
        // connect to.
        listen_fd = socket_create_bound({loopback, 0});
        EXPECT_TRUE(socket_listen(listen_fd));
        SocketAddress local;
        EXPECT_TRUE(socket_local_address(listen_fd, local));
        port = local.port;
        client_fd = socket_create_bound({loopback, 0});
        // Connecting before accepting works in a single thread: the system completes the
        // connection and queues it on the listening socket.
        EXPECT_TRUE(socket_connect(client_fd, {loopback, port}, 5000));
        std::string address;
        accepted = socket_accept(listen_fd, address);
        EXPECT_GE(accepted, 0);
    }
    ~LoopbackConnection() {
        for (int fd : {accepted, client_fd, listen_fd})
            if (fd >= 0) close_handle(fd);
    }
};

TEST(GetLocalPort, GivesTheSocketsPort) {
    LoopbackConnection connection;
    EXPECT_EQ(get_local_port(connection.accepted, standard_output), connection.port);
}

TEST(GetLocalPortDeathTest, AnswersWith500) {
    ResponseStream out;  // writes go nowhere
    // The failed address query leads to the error page, which ends the process with status 1.
    // EXPECT_EXIT runs the call in a child process, so the tests go on; the empty pattern accepts
    // whatever is written to standard error.
    EXPECT_EXIT(get_local_port(-1, out), ::testing::ExitedWithCode(1), "");
}

TEST(GetRemoteHost, FillsTheClientsAddressAndName) {
    LoopbackConnection connection;
    request = RequestState{};
    get_remote_host(connection.accepted);
    ASSERT_TRUE(request.remote_addr.has_value());
    EXPECT_EQ(*request.remote_addr, "127.0.0.1");
    // Whether loopback has a confirmed name depends on the host's tables.
    if (request.remote_name) {
        // The actual name is unknown here, so lower case is checked by comparing the name with a
        // lowered copy of itself.
        std::string lowered = *request.remote_name;
        lowercase_in_place(lowered);
        EXPECT_EQ(*request.remote_name, lowered);
        EXPECT_EQ(request.remote_host, *request.remote_name);
    } else {
        EXPECT_EQ(request.remote_host, "127.0.0.1");
    }
}

TEST(GetRemoteHost, WithoutAPeerTheHostIsUnknown) {
    request = RequestState{};
    // Old values are planted to show that a failed peer query clears them. The socket -1 also
    // equals the initial accepted_socket, and the socket >= 0 test in peer_address keeps that from
    // counting as a match.
    request.remote_name = "stale";
    request.remote_addr = "stale";
    get_remote_host(-1);
    EXPECT_FALSE(request.remote_name.has_value());
    EXPECT_FALSE(request.remote_addr.has_value());
    EXPECT_EQ(request.remote_host, "UNKNOWN_HOST");
}

TEST(GetRemoteIdent, UnknownWithoutAService) {
    request = RequestState{};
    // Without a peer there is no proxy to recognise and no query to make, so ask_identity stores
    // its initial "unknown".
    EXPECT_EQ(get_remote_ident(-1), "unknown");
    EXPECT_EQ(request.remote_ident, "unknown");
    // Loopback has no identification service listening on its port.
    LoopbackConnection connection;
    EXPECT_EQ(get_remote_ident(connection.accepted), "unknown");
}

// The two results differ in meaning: "unknown" says a query was tried and gave no name, none says
// nobody was asked. In the second row the text after the last comma, 2001:db8::5, becomes the
// client; "unknown" in the header is no address, so the proxy itself is asked.
TEST(GetRemoteIdent, BehindATrustedProxyOnlyTheProxyAsClientIsAsked) {
    const ServerSettings saved = server_settings;
    server_settings.trusted_proxies = {"127.0.0.1"};
    server_settings.reverse_lookups = false;
    struct Case {
        std::vector<std::string> header_env;
        std::optional<std::string> ident;  // none: nobody was asked
    } const cases[] = {
        {{"HTTP_X_FORWARDED_FOR=10.9.8.7"}, std::nullopt},
        {{"HTTP_X_FORWARDED_FOR=192.0.2.1, 2001:db8::5"}, std::nullopt},
        // No address forwarded: the proxy is the client, and it is asked.
        {{"HTTP_X_FORWARDED_FOR=unknown"}, "unknown"},
        {{}, "unknown"},
    };
    for (const Case& c : cases) {
        LoopbackConnection connection;
        request = RequestState{};
        // This call only parks the socket. get_remote_host must then mark the client as awaited,
        // and the headers must be in place, before apply_forwarded_client settles both; without
        // that mark it returns at once.
        EXPECT_EQ(get_remote_ident(connection.accepted), std::nullopt);
        get_remote_host(connection.accepted);
        EXPECT_FALSE(request.remote_ident.has_value());
        request.header_env = c.header_env;
        apply_forwarded_client();
        EXPECT_EQ(request.remote_ident, c.ident) << (c.header_env.empty() ? "no header" : c.header_env[0]);
    }
    server_settings = saved;
}

TEST(GetRemoteHost, TakesThePeerAddressItsAcceptRead) {
    // The address an accept read stands for its own socket as the socket's
    // peer address would: the same text (a mapped IPv4 client as the IPv4
    // one), and a trusted proxy still known as one.
    const ServerSettings saved = server_settings;
    server_settings.reverse_lookups = false;
    struct Case {
        std::string_view listen, client;
    } const cases[] = {{"127.0.0.1", "127.0.0.1"}, {"::", "127.0.0.1"}, {"::1", "::1"}};
    for (const Case& c : cases) {
        SocketAddress listen_address, client_address;
        ASSERT_TRUE(parse_numeric_address(c.listen, listen_address));
        ASSERT_TRUE(parse_numeric_address(c.client, client_address));
        int listen_fd = socket_create_bound(listen_address);
        if (listen_fd < 0) continue;  // no IPv6 here
        ASSERT_TRUE(socket_listen(listen_fd));
        SocketAddress local;
        ASSERT_TRUE(socket_local_address(listen_fd, local));
        // The client connects to its own address with the listener's port, since "::" is an
        // address to listen on, not the one the client uses.
        SocketAddress target = client_address;
        target.port = local.port;
        int client_fd = socket_create_bound(client_address);
        ASSERT_TRUE(socket_connect(client_fd, target, 5000)) << c.listen;
        std::string text;
        SocketAddress peer;
        int accepted = socket_accept(listen_fd, text, &peer);
        ASSERT_GE(accepted, 0);
        EXPECT_EQ(text, c.client);

        // The previous row left its client listed as a trusted proxy.
        server_settings.trusted_proxies.clear();
        request = RequestState{};
        get_remote_host(accepted);
        // No accepted peer is stored for this socket yet, so this result comes from asking the
        // socket and serves as the standard for the stored one.
        const RequestState asked = request;
        set_accepted_peer(accepted, peer);
        request = RequestState{};
        get_remote_host(accepted);
        EXPECT_EQ(request.remote_addr, asked.remote_addr) << c.listen;
        EXPECT_EQ(request.remote_host, asked.remote_host) << c.listen;
        EXPECT_EQ(request.remote_addr, std::string(c.client)) << c.listen;

        server_settings.trusted_proxies = {std::string(c.client)};
        request = RequestState{};
        get_remote_host(accepted);
        EXPECT_EQ(request.remote_host, std::string(c.client)) << c.listen;
        // The proxy check has to work on the stored address as well: only a recognised proxy lets
        // the header replace the client with 10.9.8.7.
        request.header_env = {"HTTP_X_FORWARDED_FOR=10.9.8.7"};
        apply_forwarded_client();
        EXPECT_EQ(request.remote_addr, "10.9.8.7") << c.listen;

        // Only for its own socket: another one is asked.
        SocketAddress other;
        ASSERT_TRUE(parse_numeric_address("192.0.2.1", other));
        set_accepted_peer(accepted, other);
        server_settings.trusted_proxies.clear();
        request = RequestState{};
        get_remote_host(accepted);
        EXPECT_EQ(request.remote_addr, "192.0.2.1") << c.listen;
        // Seen from the client's end, the peer is the server's address, which is the one the
        // client connected to.
        get_remote_host(client_fd);
        EXPECT_EQ(request.remote_addr, std::string(c.client)) << c.listen;
        set_accepted_peer(-1, SocketAddress{});
        for (int fd : {accepted, client_fd, listen_fd}) close_handle(fd);
    }
    // The settings are shared by the whole process; a loopback address left among the trusted
    // proxies would make get_remote_ident return none for other loopback tests.
    server_settings = saved;
}

}  // namespace
}  // namespace quillsrv
