// The current directory through getcwd, with a buffer that grows as needed.
#include "server/platform_directory.h"

#include <cerrno>
#include <unistd.h>

namespace quillsrv {

std::string current_directory() {
    std::string buffer(256, '\0');
    for (;;) {
        if (getcwd(buffer.data(), buffer.size()) != nullptr) {
            buffer.resize(buffer.find('\0'));
            return buffer;
        }
        if (errno != ERANGE) return {};
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace quillsrv
