// Users, groups and the one-way switch away from root, on Linux.
#include "server/platform_user.h"

#include <grp.h>
#include <nss.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace quillsrv {

static_assert(sizeof(gid_t) == sizeof(unsigned), "group lists are passed to the system as they are");

namespace {
// Users and groups come from the system's files only. The static program
// cannot load the C library's other lookup modules (one it tried ended the
// process), and a service's account lives in those files.
void use_account_files() {
    static bool configured = false;
    if (configured) return;
    configured = true;
    __nss_configure_lookup("passwd", "files");
    __nss_configure_lookup("group", "files");
    __nss_configure_lookup("initgroups", "files");
}
}  // namespace

bool look_up_user(const std::string& name, long gid, ProcessIdentity& out) {
    if (name.empty()) return false;
    use_account_files();
    passwd entry {};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    while (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (found == nullptr) return false;
    out.uid = entry.pw_uid;
    out.gid = gid >= 0 ? static_cast<unsigned>(gid) : entry.pw_gid;
    for (int room = 64;; room *= 2) {
        out.groups.assign(static_cast<std::size_t>(room), 0);
        int count = room;
        if (getgrouplist(name.c_str(), out.gid, reinterpret_cast<gid_t*>(out.groups.data()), &count) != -1) {
            out.groups.resize(static_cast<std::size_t>(count));
            return true;
        }
        if (count > room) room = count;
    }
}

long look_up_group(const std::string& name) {
    if (name.empty()) return -1;
    use_account_files();
    group entry {};
    group* found = nullptr;
    std::vector<char> buffer(16384);
    while (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    return found == nullptr ? -1 : static_cast<long>(entry.gr_gid);
}

bool running_as_root() { return geteuid() == 0; }

unsigned effective_user() { return geteuid(); }

// Only system calls: the listener's children call it between fork and exec.
bool switch_identity(const ProcessIdentity& identity) {
    if (setgroups(identity.groups.size(), reinterpret_cast<const gid_t*>(identity.groups.data())) == -1)
        return false;
    if (setgid(identity.gid) == -1 || setuid(identity.uid) == -1) return false;
    // With every uid changed, there is no way back.
    if (identity.uid != 0 && (setuid(0) != -1 || seteuid(0) != -1)) return false;
    return true;
}

void forbid_tracing() {
    // Once a process: a spare's successors have it from the fork.
    static bool forbidden = false;
    if (!forbidden) forbidden = prctl(PR_SET_DUMPABLE, 0) == 0;
}

}  // namespace quillsrv
