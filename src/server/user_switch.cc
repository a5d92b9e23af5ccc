// The switch from root to the configured User: looked up once by the
// listener, taken by each child before its exec.
#include "server/user_switch.h"

#include <string>

#include "config/server_config.h"
#include "request/logs.h"
#include "server/connection.h"
#include "server/response_stream.h"

namespace quillsrv {

namespace {
ProcessIdentity identity;
bool resolved = false;

[[noreturn]] void account_missing(std::string_view kind, const std::string& name) {
    stream_write(standard_error, "quillsrv: " + std::string(kind) + " " + name + " does not exist\n");
    end_process(1);
}
}  // namespace

void resolve_user_switch() {
    const ServerSettings& s = server_settings;
    if (resolved || s.user.empty()) return;
    long gid = -1;
    if (!s.group.empty()) {
        gid = look_up_group(s.group);
        if (gid < 0) account_missing("Group", s.group);
    }
    if (!look_up_user(s.user, gid, identity)) account_missing("User", s.user);
    resolved = true;
}

const ProcessIdentity* child_identity() {
    resolve_user_switch();
    const ServerSettings& s = server_settings;
    if (running_as_root()) {
        if (!s.user.empty() && identity.uid != 0) return &identity;
        write_error_log("quillsrv: running as root without a User: every request and script runs as root");
        return nullptr;
    }
    if (!s.user.empty() && identity.uid != effective_user())
        write_error_log("quillsrv: User " + s.user + " has no effect: the server was not started as root");
    return nullptr;
}

void leave_root() {
    if (server_settings.user.empty()) return;
    if (running_as_root()) {
        resolve_user_switch();
        if (!switch_identity(identity)) {
            stream_write(standard_error, "quillsrv: could not become User " + server_settings.user + "\n");
            end_process(1);
        }
    }
    // The system forbids it after the switch above, but an exec since the
    // listener's switch allowed it again.
    forbid_tracing();
}

}  // namespace quillsrv
