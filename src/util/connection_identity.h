// Who is at both ends of a connection: the server's own name and port, the
// client's address, host name and user name; and absolute URLs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/platform.h"
#include "server/response_stream.h"

namespace quillsrv {

// A host as the resolver describes it.
struct HostEntry {
    std::string official;
    std::vector<std::string> aliases;
    std::vector<std::uint32_t> addresses;  // IPv4, host byte order
    std::vector<std::array<std::uint8_t, 16>> addresses6 = {};
};

// Sets server_settings.server_name from the local host's full name unless
// ServerName set it. When there is no fully qualified name, writes two lines
// to standard error and ends the process with status 1.
void determine_server_name();

// The official name when it holds a "."; else the first alias that holds a
// "." and begins with the official name; else none.
std::optional<std::string> full_host_name(const HostEntry& host);

// The local port of `socket`. When it cannot be had, answers 500 "could not
// get port number" on `out`, which ends the process.
int get_local_port(int socket, ResponseStream& out);

// Fills request.remote_name (a reverse-looked-up name, confirmed by a
// forward lookup, lower-cased), request.remote_addr (the address text) and
// request.remote_host (the name, else the address, else "UNKNOWN_HOST").
// With ReverseLookups off no name is looked up here (see
// look_up_remote_name). A peer that is a trusted proxy stands as the client
// only until apply_forwarded_client has seen the request's headers.
void get_remote_host(int socket);

// The peer of `socket` as its accept read it: get_remote_host and the
// identification query then take it instead of asking the socket again.
void set_accepted_peer(int socket, const SocketAddress& peer);

// After the request's headers: when the peer is a trusted proxy, the last
// address of X-Forwarded-For becomes the client (the proxy itself when the
// header has no address there), and its name is settled as get_remote_host
// settles a peer's. A waiting identification query is made only when the
// proxy is the client.
void apply_forwarded_client();

// Looks the client's name up for a host rule when ReverseLookups off left
// it unknown; request.remote_name then holds it (request.remote_host keeps
// the address). Does nothing when the name was settled already.
void look_up_remote_name();

// The name of a reverse lookup, lower-cased, when the forward lookup of the
// name gave `address` among its addresses; none otherwise.
std::optional<std::string> confirmed_host_name(std::uint32_t address, const std::string& name,
                                               const HostEntry& forward);
std::optional<std::string> confirmed_host_name(const SocketAddress& address, const std::string& name,
                                               const HostEntry& forward);

// The client's user name from its identification service, or "unknown";
// also stored in request.remote_ident. May take up to 500 seconds. When the
// peer is a trusted proxy the query waits for apply_forwarded_client: none
// when the headers name the client, else the proxy is asked then. Until
// then (and for good behind the proxy) the result is none.
std::optional<std::string> get_remote_ident(int socket);

// "http://<server name>:<port><path>", the port always written.
std::string construct_url(std::string_view path);

}  // namespace quillsrv
