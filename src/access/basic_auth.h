// Basic authentication against user and group files, and the
// authentication settings in force after an access evaluation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/access_config.h"
#include "server/response_stream.h"

namespace quillsrv {

// The authentication settings of the last access evaluation: for each
// field, the value of the last applied section that names it. The CGI
// environment takes AUTH_TYPE from `auth_type`.
struct AuthSettings {
    std::optional<std::string> auth_type;
    std::optional<std::string> auth_name;
    std::optional<std::string> auth_user_file;
    std::optional<std::string> auth_group_file;
};
extern AuthSettings auth_settings;

// Credentials decode into at most this many bytes.
constexpr std::size_t credentials_limit = 256;

// Returns when the client's Authorization header proves a user that one of
// the section's require lines for `method` admits; request.auth_user then
// holds the name. Otherwise ends the process with the 401 challenge or a
// 500 page. The user name is stored before it is verified, so the
// transfer-log line of a refusal carries it.
void check_basic_auth(const DirectorySection& section, int method, ResponseStream& out);

// Never returns: logs "<remote_host> authorization: <reason>" when a reason
// is given, then answers 401 with the realm of auth_name (or 500 when the
// type in force is not Basic).
[[noreturn]] void send_auth_challenge(std::optional<std::string_view> reason, ResponseStream& out);

// True with the stored password of `name` (the rest of the first line for
// that name in auth_user_file); false when no line names it, with the first
// hashed password field of the file (or "") in `stand_in` when one is given.
// Ends the process with a 500 page when the user file cannot be opened (or
// is not a regular file).
bool find_user_password(std::string_view name, std::string& password, ResponseStream& out,
                        std::string* stand_in = nullptr);

// True when the stored password field admits `sent`. An empty field or an
// empty `sent` never matches. A field with the shape of a crypt(3) hash is
// verified by hashing `sent` with it; any other field is the password in the
// clear. Both comparisons take a time that does not depend on where the
// texts differ.
bool password_matches(std::string_view stored, std::string_view sent);
// True for "$", an identifier of letters and digits, and at least two more
// "$"-separated fields, all of crypt's alphabet; and for the traditional DES
// form, 13 characters of "./0-9A-Za-z".
bool looks_like_crypt_hash(std::string_view field);

// Reads the group file at `path` into the group list (emptied first); false,
// with nothing reported, when it cannot be opened or is not a regular file.
bool load_group_file(const std::string& path, ResponseStream& out);
// True when some line of the loaded group file for exactly `group` lists
// `user` among its blank-separated members.
bool user_in_group(std::string_view user, std::string_view group);
// Empties the group list.
void free_group_list();

// The bytes that base64 text `in` (leading blanks skipped, ending at the
// first byte outside the alphabet, "=" included) encodes, at most `limit`
// of them, cut at a first zero byte.
std::string decode_base64(std::string_view in, std::size_t limit);

}  // namespace quillsrv
