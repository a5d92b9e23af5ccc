// The identification lookup's socket binding, on POSIX sockets.
#include "server/platform_identity.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace quillsrv {

bool socket_bind_address(int fd, const SocketAddress& local) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(local.address);
    address.sin_port = htons(static_cast<std::uint16_t>(local.port));
    return bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace quillsrv
