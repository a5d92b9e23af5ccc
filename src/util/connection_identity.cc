// The identity of both ends of a connection.
#include "util/connection_identity.h"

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
    return lookup_host_by_name(name, host.official, host.aliases, host.addresses);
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
    SocketAddress peer;
    if (!socket_peer_address(socket, peer)) {
        request.remote_addr.reset();
        request.remote_host = "UNKNOWN_HOST";
        return;
    }
    std::string name;
    HostEntry forward;
    if (lookup_host_by_address(peer.address, name) && lookup_host(name, forward))
        request.remote_name = confirmed_host_name(peer.address, name, forward);
    request.remote_addr = dotted_address(peer.address);
    request.remote_host = request.remote_name ? *request.remote_name : *request.remote_addr;
}

std::string get_remote_ident(int socket) {
    SocketAddress peer;
    SocketAddress local;
    std::string ident = unknown_ident;
    if (socket_peer_address(socket, peer) && socket_local_address(socket, local)) ident = rfc931(peer, local);
    request.remote_ident = ident;
    return ident;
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
