// The identification lookup: asks the service on the client's host which
// user owns the client's end of the connection.
#pragma once

#include <string>
#include <string_view>

#include "server/platform.h"

namespace quillsrv {

// The identification service's port.
constexpr int ident_port = 113;
// The whole exchange is abandoned after this many seconds.
constexpr int ident_time_limit_seconds = 500;
// The result of every failed identification.
constexpr const char* unknown_ident = "unknown";

// Connects from the server's address to `ident_service_port` on the
// client's host, sends "<client port>,<server port>,\r\n" and reads one
// reply line. Returns the user name of a USERID reply for exactly these two
// ports, else "unknown". Uses the alarm (its handler slot is emptied
// afterwards); never ends the process.
std::string rfc931(const SocketAddress& client, const SocketAddress& server,
                   int ident_service_port = ident_port);

// Reads a reply line of the form
//   <client port> , <server port> : USERID : <system type> : <user name>
// (blanks around the punctuation optional, the user name one word of at
// most 255 characters). Returns the user name when the line has that form
// and names these two ports, else "".
std::string parse_ident_reply(std::string_view line, int client_port, int server_port);

}  // namespace quillsrv
