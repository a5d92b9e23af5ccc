// The current directory of the process, as the include directives read it.
#pragma once

#include <string>

namespace quillsrv {

// The absolute path of the current directory, or "" when it cannot be read.
std::string current_directory();

}  // namespace quillsrv
