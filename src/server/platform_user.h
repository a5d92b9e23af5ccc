// Host services for running as an unprivileged user: looking up users and
// groups, and giving up root for good.
#pragma once

#include <string>
#include <vector>

namespace quillsrv {

// The user and groups a process runs as.
struct ProcessIdentity {
    unsigned uid = 0;
    unsigned gid = 0;                 // the primary group
    std::vector<unsigned> groups;     // the supplementary groups, gid among them
};

// Users and groups are looked up in the system's account files
// (/etc/passwd and /etc/group).
// Fills `out` for the user called `name`: its uid, `gid` as the primary
// group (or the user's own when `gid` is negative), and the groups that
// list the user as a member. False when there is no such user.
bool look_up_user(const std::string& name, long gid, ProcessIdentity& out);
// The gid of the group called `name`, or -1 when there is none.
long look_up_group(const std::string& name);
// True when the process runs with the effective uid 0.
bool running_as_root();
// The effective uid of the process.
unsigned effective_user();
// Becomes `identity` for good: the supplementary groups, the group, then
// the user, real, effective and saved alike. False when a step failed or
// when root could be regained afterwards; the caller must then not go on.
bool switch_identity(const ProcessIdentity& identity);
// Keeps the other processes of this process's user (scripts above all)
// from tracing it or reading its memory, as the system does by itself for a
// process that has given up root without an exec since; it leaves no core
// file either. Inherited by fork, undone by exec.
void forbid_tracing();

}  // namespace quillsrv
