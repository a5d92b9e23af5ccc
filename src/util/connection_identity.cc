// The identity of both ends of a connection.
#include "util/connection_identity.h"

#include <utility>

#include "config/server_config.h"
#include "request/error_pages.h"
#include "request/request_state.h"
#include "server/connection.h"
#include "server/platform.h"
#include "util/rfc931.h"
#include "util/strings.h"

namespace quillsrv {

namespace {

bool lookup_host(const std::string& name, HostEntry& host) {
    return lookup_host_by_name(name, host.official, host.aliases, host.addresses, host.addresses6);
}

// The client as this process knows it: the peer, or the address a trusted
// proxy forwarded.
SocketAddress client_address;
// The peer is a trusted proxy whose forwarded client is not known yet.
bool waiting_for_forwarded = false;
// ReverseLookups off left the client's name to a host rule's asking.
bool name_not_looked_up = false;
// The identification query of a trusted proxy's connection, put off until
// the headers tell whether the proxy is the client; -1 when none waits.
int ident_socket_waiting = -1;
// The socket whose accept read its peer's address, and that address.
int accepted_socket = -1;
SocketAddress accepted_peer;

bool peer_address(int socket, SocketAddress& out) {
    if (socket >= 0 && socket == accepted_socket) {
        out = accepted_peer;
        return true;
    }
    return socket_peer_address(socket, out);
}

std::optional<std::string> reverse_name(const SocketAddress& address) {
    std::string name;
    HostEntry forward;
    if (lookup_host_by_address(address, name) && lookup_host(name, forward))
        return confirmed_host_name(address, name, forward);
    return std::nullopt;
}

void set_client(const SocketAddress& address) {
    client_address = address;
    request.remote_addr = address_text(address);
    request.remote_name.reset();
    name_not_looked_up = !server_settings.reverse_lookups;
    if (server_settings.reverse_lookups) request.remote_name = reverse_name(address);
    request.remote_host = request.remote_name ? *request.remote_name : *request.remote_addr;
}

bool is_trusted_proxy(const std::string& address) {
    for (const std::string& proxy : server_settings.trusted_proxies)
        if (proxy == address) return true;
    return false;
}

// The last address of the merged X-Forwarded-For value ("a, b, c": c),
// the one the trusted proxy itself added.
bool forwarded_address(SocketAddress& out) {
    constexpr std::string_view prefix = "HTTP_X_FORWARDED_FOR=";
    for (const std::string& entry : request.header_env) {
        if (!entry.starts_with(prefix)) continue;
        std::string_view value = std::string_view(entry).substr(prefix.size());
        std::size_t comma = value.rfind(',');
        if (comma != std::string_view::npos) value.remove_prefix(comma + 1);
        while (!value.empty() && is_white_space(value.front())) value.remove_prefix(1);
        while (!value.empty() && is_white_space(value.back())) value.remove_suffix(1);
        return parse_numeric_address(value, out);
    }
    return false;
}

// The peer's identification answer, also kept in request.remote_ident.
std::string ask_identity(int socket) {
    SocketAddress peer;
    SocketAddress local;
    std::string ident = unknown_ident;
    if (peer_address(socket, peer) && socket_local_address(socket, local)) ident = rfc931(peer, local);
    request.remote_ident = ident;
    return ident;
}

}  // namespace

void determine_server_name() {
    if (server_settings.server_name) return;
    HostEntry host;
    std::string name = local_host_name();
    if (!name.empty() && lookup_host(name, host)) server_settings.server_name = full_host_name(host);
    if (server_settings.server_name) return;
    stream_write(standard_error, "quillsrv: cannot determine local host name.\n");
    stream_write(standard_error, "Use ServerName to set it manually.\n");
    stream_flush(standard_error);
    end_process(1);
}

std::optional<std::string> full_host_name(const HostEntry& host) {
    if (host.official.find('.') != std::string::npos) return host.official;
    for (const std::string& alias : host.aliases)
        if (alias.find('.') != std::string::npos && alias.starts_with(host.official)) return alias;
    return std::nullopt;
}

int get_local_port(int socket, ResponseStream& out) {
    SocketAddress local;
    if (!socket_local_address(socket, local)) send_error_page(500, "could not get port number", out);
    return local.port;
}

std::optional<std::string> confirmed_host_name(const SocketAddress& address, const std::string& name,
                                               const HostEntry& forward) {
    if (!address.ipv6) return confirmed_host_name(address.address, name, forward);
    for (const auto& candidate : forward.addresses6) {
        if (candidate != address.address6) continue;
        std::string confirmed = name;
        lowercase_in_place(confirmed);
        return confirmed;
    }
    return std::nullopt;
}

std::optional<std::string> confirmed_host_name(std::uint32_t address, const std::string& name,
                                               const HostEntry& forward) {
    for (std::uint32_t candidate : forward.addresses) {
        if (candidate != address) continue;
        std::string confirmed = name;
        lowercase_in_place(confirmed);
        return confirmed;
    }
    return std::nullopt;
}

void get_remote_host(int socket) {
    request.remote_name.reset();
    waiting_for_forwarded = false;
    name_not_looked_up = false;
    SocketAddress peer;
    if (!peer_address(socket, peer)) {
        request.remote_addr.reset();
        request.remote_host = "UNKNOWN_HOST";
        return;
    }
    std::string text = address_text(peer);
    if (is_trusted_proxy(text)) {
        // The proxy's own name is of no use: until the headers name the
        // client, the proxy stands by its address.
        client_address = peer;
        waiting_for_forwarded = true;
        request.remote_addr = text;
        request.remote_host = text;
        return;
    }
    set_client(peer);
}

void set_accepted_peer(int socket, const SocketAddress& peer) {
    accepted_socket = socket;
    accepted_peer = peer;
}

void apply_forwarded_client() {
    if (!waiting_for_forwarded) return;
    waiting_for_forwarded = false;
    SocketAddress forwarded;
    const bool from_header = forwarded_address(forwarded);
    set_client(from_header ? forwarded : client_address);
    // The proxy's identification service knows only the proxy's own
    // connection: a client it forwarded has no user to ask for.
    const int ident_socket = std::exchange(ident_socket_waiting, -1);
    if (ident_socket >= 0 && !from_header) ask_identity(ident_socket);
}

void look_up_remote_name() {
    if (!name_not_looked_up) return;
    name_not_looked_up = false;
    request.remote_name = reverse_name(client_address);
}

std::optional<std::string> get_remote_ident(int socket) {
    SocketAddress peer;
    if (peer_address(socket, peer) && is_trusted_proxy(address_text(peer))) {
        ident_socket_waiting = socket;
        return std::nullopt;
    }
    return ask_identity(socket);
}

std::string construct_url(std::string_view path) {
    std::string url = "http://";
    url += server_settings.server_name.value_or("");
    url += ':';
    url += std::to_string(server_settings.port);
    url += path;
    return url;
}

}  // namespace quillsrv
