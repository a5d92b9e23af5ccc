// Basic authentication: the Authorization header, the user and group files
// and the require lines of the authentication section.
#include "access/basic_auth.h"

#include <string>
#include <vector>

#include "config/config_reader.h"
#include "request/error_pages.h"
#include "request/logs.h"
#include "request/request_state.h"
#include "server/platform.h"
#include "server/platform_crypt.h"
#include "util/config_line.h"
#include "util/strings.h"

namespace quillsrv {

AuthSettings auth_settings;

namespace {

// Composed messages and log texts hold at most this many characters.
constexpr std::size_t message_limit = 255;

std::string cut_message(std::string text) {
    if (text.size() > message_limit) text.resize(message_limit);
    return text;
}

// Opens a user or group file. Anything but a regular file counts as one
// that cannot be opened: a per-directory file may name the file, and a
// named pipe would wait for a writer for ever.
bool open_auth_file(InputFile& in, const std::string& path) {
    FileStatus status;
    return file_status(path, status) == 0 && status.is_regular && open_input(in, path);
}

// One line of the group file: the group's name and its member text.
struct GroupEntry {
    std::string group;
    std::string members;
};
// The loaded group file, in file order; searched from the last line back,
// as the most recently read line comes first.
std::vector<GroupEntry> group_list;

// Compares two texts in a time that depends on their lengths only.
bool constant_time_equals(std::string_view a, std::string_view b) {
    std::size_t longest = std::max(a.size(), b.size());
    unsigned difference = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < longest; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference |= static_cast<unsigned>(x ^ y);
    }
    return difference == 0;
}

bool in_crypt_alphabet(char c) {
    return is_letter(c) || is_digit(c) || c == '.' || c == '/' || c == '$' || c == '=' || c == ',' ||
           c == '-';
}

// The first two blank-separated words of a header value ("%s %s").
void take_two_words(std::string_view text, std::string_view& first, std::string_view& second) {
    auto next_word = [&text]() {
        skip_white_space(text);
        std::size_t end = 0;
        while (end < text.size() && !is_white_space(text[end])) ++end;
        std::string_view word = text.substr(0, end);
        text.remove_prefix(end);
        return word;
    };
    first = next_word();
    second = next_word();
}

// Does one "user" require line name `user`? Names are blank-separated
// words, or texts in double quotes that may hold blanks.
bool user_listed(std::string_view names, std::string_view user) {
    while (!names.empty()) {
        std::string_view name;
        if (names.front() == '"') {
            names.remove_prefix(1);
            name = take_word(names, '"');
        } else {
            name = take_word(names, ' ');
        }
        if (name == user) return true;
    }
    return false;
}

bool group_listed(std::string_view groups, std::string_view user) {
    while (!groups.empty())
        if (user_in_group(user, take_word(groups, ' '))) return true;
    return false;
}

}  // namespace

bool looks_like_crypt_hash(std::string_view field) {
    // The traditional DES form: two characters of salt and eleven of hash,
    // all of the alphabet "./0-9A-Za-z".
    if (field.size() == 13) {
        bool des = true;
        for (char c : field)
            if (!is_letter(c) && !is_digit(c) && c != '.' && c != '/') des = false;
        if (des) return true;
    }
    if (field.size() < 4 || field[0] != '$') return false;
    std::size_t id_end = 1;
    while (id_end < field.size() && (is_letter(field[id_end]) || is_digit(field[id_end]))) ++id_end;
    if (id_end == 1 || id_end == field.size() || field[id_end] != '$') return false;
    int dollars = 0;
    for (char c : field) {
        if (!in_crypt_alphabet(c)) return false;
        if (c == '$') ++dollars;
    }
    return dollars >= 3;
}

bool password_matches(std::string_view stored, std::string_view sent) {
    // A line without a password ('carol:' or 'carol') opens nothing.
    if (stored.empty() || sent.empty()) return false;
    if (!looks_like_crypt_hash(stored)) return constant_time_equals(stored, sent);
    std::string hash = crypt_hash(std::string(sent), std::string(stored));
    return !hash.empty() && constant_time_equals(hash, stored);
}

std::string decode_base64(std::string_view in, std::size_t limit) {
    auto value = [](unsigned char c) -> unsigned {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return 64;
    };
    while (!in.empty() && is_blank(in.front())) in.remove_prefix(1);
    std::size_t valid = 0;
    while (valid < in.size() && value(in[valid]) < 64) ++valid;
    if ((valid + 3) / 4 * 3 > limit) valid = limit * 4 / 3;
    in = in.substr(0, valid);

    // Groups of four characters give three bytes; in a last, short group
    // the missing characters count as zero bits, and the bytes they would
    // complete are cut off: one valid character still gives one byte.
    std::string out;
    for (std::size_t group = 0; group < in.size(); group += 4) {
        unsigned v[4];
        for (std::size_t k = 0; k < 4; ++k)
            v[k] = group + k < in.size() ? value(in[group + k]) : 0;
        out.push_back(static_cast<char>(((v[0] << 2) | (v[1] >> 4)) & 0xFF));
        out.push_back(static_cast<char>(((v[1] << 4) | (v[2] >> 2)) & 0xFF));
        out.push_back(static_cast<char>(((v[2] << 6) | v[3]) & 0xFF));
    }
    if (std::size_t tail = in.size() % 4; tail != 0) out.resize(out.size() - (tail == 3 ? 1 : 2));
    if (out.size() > limit) out.resize(limit);
    // The decoded text is a C text to the user and password routines.
    std::size_t zero = out.find('\0');
    if (zero != std::string::npos) out.resize(zero);
    return out;
}

bool find_user_password(std::string_view name, std::string& password, ResponseStream& out,
                        std::string* stand_in) {
    const std::string& file = *auth_settings.auth_user_file;
    InputFile in;
    if (!open_auth_file(in, file)) send_error_page(500, cut_message("Could not open user file " + file), out);
    if (stand_in != nullptr) stand_in->clear();
    std::string line;
    while (!read_config_line(line, config_line_size, in)) {
        if (is_skipped_line(line)) continue;
        std::string_view rest = line;
        // The password is the rest of the line, later colons included; the
        // first line for a name wins.
        if (take_word(rest, ':') == name) {
            password = std::string(rest);
            close_input(in);
            return true;
        }
        if (stand_in != nullptr && stand_in->empty() && looks_like_crypt_hash(rest)) *stand_in = std::string(rest);
    }
    close_input(in);
    return false;
}

bool load_group_file(const std::string& path, ResponseStream&) {
    InputFile in;
    if (!open_auth_file(in, path)) return false;
    group_list.clear();
    std::string line;
    while (!read_config_line(line, config_line_size, in)) {
        if (is_skipped_line(line)) continue;
        std::string_view rest = line;
        std::string_view group = take_word(rest, ':');
        group_list.push_back(GroupEntry{std::string(group), std::string(rest)});
    }
    close_input(in);
    return true;
}

bool user_in_group(std::string_view user, std::string_view group) {
    for (auto entry = group_list.rbegin(); entry != group_list.rend(); ++entry) {
        if (entry->group != group) continue;
        // Members are separated by single blanks; 'staff: bob' has an empty
        // first member.
        std::string_view members = entry->members;
        while (!members.empty())
            if (take_word(members, ' ') == user) return true;
    }
    return false;
}

void free_group_list() {
    group_list.clear();
    group_list.shrink_to_fit();
}

[[noreturn]] void send_auth_challenge(std::optional<std::string_view> reason, ResponseStream& out) {
    if (reason) write_error_log(cut_message(request.remote_host + " authorization: " + std::string(*reason)));
    const std::string type = auth_settings.auth_type.value_or("");
    if (!equals_ignoring_case(type, "Basic"))
        send_error_page(500, cut_message("Unknown authorization method " + type), out);
    send_error_page(401, cut_message("Basic realm=\"" + auth_settings.auth_name.value_or("") + "\""), out);
}

void check_basic_auth(const DirectorySection& section, int method, ResponseStream& out) {
    const std::string& pattern = section.pattern;
    if (!auth_settings.auth_type)
        send_error_page(500, cut_message("quillsrv: authorization required for " + pattern + " but not configured"),
                        out);
    if (!equals_ignoring_case(*auth_settings.auth_type, "Basic"))
        send_auth_challenge(cut_message("unknown authorization type " + *auth_settings.auth_type + " for " + pattern),
                            out);
    if (!auth_settings.auth_name) send_error_page(500, cut_message("quillsrv: need AuthName for " + pattern), out);
    if (request.auth_line.empty()) send_auth_challenge(std::nullopt, out);
    if (!auth_settings.auth_user_file)
        send_error_page(500, cut_message("quillsrv: need AuthUserFile for " + pattern), out);

    // The scheme must be written exactly as the AuthType line wrote it.
    std::string_view scheme, credentials;
    take_two_words(request.auth_line, scheme, credentials);
    if (scheme != *auth_settings.auth_type) send_auth_challenge("type mismatch", out);

    std::string decoded = decode_base64(credentials, credentials_limit);
    std::string_view rest = decoded;
    request.auth_user = std::string(take_word(rest, ':'));
    const std::string& user = request.auth_user;
    std::string stored, stand_in;
    if (!find_user_password(user, stored, out, &stand_in)) {
        // An unknown name costs what a known one does: the sent password is
        // verified against a hash of the file, and the answer ignored.
        if (!stand_in.empty()) password_matches(stand_in, rest);
        send_auth_challenge(cut_message("user " + user + " not found"), out);
    }
    if (!password_matches(stored, rest)) send_auth_challenge(cut_message("user " + user + ": password mismatch"), out);

    const bool groups_loaded = auth_settings.auth_group_file && load_group_file(*auth_settings.auth_group_file, out);
    for (const std::string& line : section.require_lines[method]) {
        std::string_view words = line;
        std::string_view kind = take_word(words, ' ');
        bool accepted = false;
        if (kind == "valid-user") {
            accepted = true;
        } else if (kind == "user") {
            accepted = user_listed(words, user);
        } else if (kind == "group") {
            if (!groups_loaded)
                send_auth_challenge(cut_message("group required for " + pattern + ", bad groupfile"), out);
            accepted = group_listed(words, user);
        } else {
            send_auth_challenge("require not followed by user or group", out);
        }
        if (accepted) {
            free_group_list();
            return;
        }
    }
    free_group_list();
    send_auth_challenge(cut_message("user " + user + " denied"), out);
}

}  // namespace quillsrv
