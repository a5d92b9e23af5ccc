// The access decision for a path: directory sections, host rules, options,
// per-directory files and, where required, Basic authentication.
#pragma once

#include <string>

#include "server/platform.h"
#include "server/response_stream.h"

namespace quillsrv {

// May this client use method index `method` on `path`, and which options
// hold there? May end the process with a 401 or 500 page.
void evaluate_access(const std::string& path, const FileStatus& status, int method,
                     bool& allowed, unsigned char& options, ResponseStream& out);

// Applies section `section` of the table for `method`: takes over its
// authentication settings, decides `allowed` by its order rule and host
// lists, and makes it the authentication section (`auth_section`, -1 for
// none) when it has require lines for the method.
void apply_section_rules(int section, int method, bool& allowed, int& auth_section);

enum class HostList { allow, deny };
// True when an entry of the section's allow or deny list for `method` names
// the client: "all", a suffix of its host name (when the name begins with a
// letter) or a prefix of its dotted address.
bool host_list_matches(int section, int method, HostList which);

}  // namespace quillsrv
