// quillsrv-passwd: writes a user-file line "name:hash" with a crypt(3) hash
// of a password, for the user files of Basic authentication.
//
//   quillsrv-passwd [-m METHOD] [-c COST] FILE NAME   adds NAME to FILE, or
//                                     replaces the first line for NAME there
//   quillsrv-passwd [-m METHOD] [-c COST] -n NAME     prints the line instead
//
// METHOD is bcrypt (the default, at cost 10), sha512, sha256 or yescrypt;
// COST 0 takes the library's default for the method. The password is asked
// for twice on the terminal without echo, or read as the first line of
// standard input when that is not a terminal.
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/connection.h"
#include "server/platform.h"
#include "server/platform_crypt.h"
#include "server/response_stream.h"
#include "util/config_line.h"

namespace quillsrv {
namespace {

struct Method {
    std::string_view name;
    std::string_view prefix;
    unsigned long default_cost;  // 0: the library's default
};
// bcrypt's library default (5) is cheap for today's machines; 10 takes some
// 60 ms a check here, once per request.
constexpr Method methods[] = {
    {"bcrypt", "$2y$", 10},
    {"sha512", "$6$", 0},
    {"sha256", "$5$", 0},
    {"yescrypt", "$y$", 0},
};

// The server reads user-file lines of at most this many characters.
constexpr std::size_t line_limit = 255;

[[noreturn]] void fail(std::string_view message) {
    stream_write(standard_error, "quillsrv-passwd: ");
    stream_write(standard_error, message);
    stream_write(standard_error, "\n");
    end_process(1);
}

[[noreturn]] void usage() {
    stream_write(standard_error,
                 "usage: quillsrv-passwd [-m bcrypt|sha512|sha256|yescrypt] [-c COST] FILE NAME\n"
                 "       quillsrv-passwd [-m bcrypt|sha512|sha256|yescrypt] [-c COST] -n NAME\n");
    end_process(1);
}

// A name the server can find again: the user-file reader drops leading and
// trailing blanks, folds blank runs and ends the name at the first colon.
bool valid_name(std::string_view name) {
    if (name.empty() || name.front() == ' ' || name.back() == ' ' || name.front() == '#') return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == ':' || c < 0x20 || c == 0x7f) return false;
        if (c == ' ' && name[i + 1] == ' ') return false;
    }
    return true;
}

std::string read_password() {
    std::string first, second;
    if (input_is_terminal()) {
        if (!read_secret_line("Password: ", first) || !read_secret_line("Again: ", second))
            fail("no password given");
        if (first != second) fail("the two passwords differ");
        return first;
    }
    InputFile in;
    attach_input(in, duplicate_handle(0));
    bool got_line = false;
    for (int c; (c = read_byte(in)) != -1;) {
        if (c == '\n') {
            got_line = true;
            break;
        }
        first.push_back(static_cast<char>(c));
    }
    close_input(in);
    if (!got_line && first.empty()) fail("no password given");
    if (!first.empty() && first.back() == '\r') first.pop_back();
    return first;
}

// The lines of FILE as they are, or none when it does not exist.
std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> lines;
    InputFile in;
    if (!open_input(in, path)) {
        if (!last_error_is_missing()) fail("cannot read " + path + ": " + error_text(last_error()));
        return lines;
    }
    std::string line;
    bool open_line = false;
    for (int c; (c = read_byte(in)) != -1;) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
            open_line = false;
        } else {
            line.push_back(static_cast<char>(c));
            open_line = true;
        }
    }
    if (open_line) lines.push_back(line);
    close_input(in);
    return lines;
}

// The name of a user-file line as the server reads it: leading blanks
// dropped, the text before the first colon.
std::string_view line_name(std::string_view line) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    std::size_t colon = line.find(':');
    return colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
}

void write_file(const std::string& path, std::string_view name, const std::string& entry) {
    std::vector<std::string> lines = read_lines(path);
    bool replaced = false;
    for (std::string& line : lines) {
        if (!replaced && !line.empty() && line[0] != '#' && line_name(line) == name) {
            line = entry;
            replaced = true;
        }
    }
    if (!replaced) lines.push_back(entry);
    std::string text;
    for (const std::string& line : lines) text += line + "\n";

    // Written aside and renamed over the file, so that a server reading it
    // meanwhile sees the old or the new file, never a part. The new file
    // keeps the old one's permissions.
    const std::string temporary = path + ".new";
    int fd = create_replacement_file(temporary, path);
    if (fd == -1) fail("cannot write " + temporary + ": " + error_text(last_error()));
    long written = write_handle(fd, text.data(), text.size());
    close_handle(fd);
    if (written != static_cast<long>(text.size())) fail("cannot write " + temporary);
    if (std::rename(temporary.c_str(), path.c_str()) != 0) fail("cannot replace " + path);
    stream_write(standard_error, std::string(replaced ? "updated " : "added ") + std::string(name) + " in " +
                                     path + "\n");
}

int run(int argc, char** argv) {
    const Method* method = &methods[0];
    std::optional<unsigned long> cost;
    bool print_only = false;
    std::vector<std::string_view> words;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "-m") {
            if (++i == argc) usage();
            std::string_view wanted = argv[i];
            method = nullptr;
            for (const Method& row : methods)
                if (wanted == row.name) method = &row;
            if (method == nullptr) fail("unknown method " + std::string(wanted));
        } else if (arg == "-c") {
            if (++i == argc) usage();
            std::string_view text = argv[i];
            unsigned long value = 0;
            auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (error != std::errc() || end != text.data() + text.size()) fail("bad cost " + std::string(text));
            cost = value;
        } else if (arg == "-n") {
            print_only = true;
        } else if (arg.starts_with("-") && arg.size() > 1) {
            usage();
        } else {
            words.push_back(arg);
        }
    }
    if (words.size() != (print_only ? 1u : 2u)) usage();
    const std::string_view name = words.back();
    if (!valid_name(name)) fail("a name must not be empty, hold a colon or control characters, or begin with '#'");

    const std::string password = read_password();
    const std::string setting =
        crypt_make_setting(std::string(method->prefix), cost.value_or(method->default_cost));
    if (setting.empty()) fail("the system's crypt library does not offer this method at this cost");
    const std::string hash = crypt_hash(password, setting);
    if (hash.empty()) fail("hashing failed");
    const std::string entry = std::string(name) + ":" + hash;
    if (entry.size() > line_limit) fail("the name is too long for a user-file line");

    if (print_only) stream_write(standard_output, entry + "\n");
    else write_file(std::string(words[0]), name, entry);
    return 0;
}

}  // namespace
}  // namespace quillsrv

int main(int argc, char** argv) { quillsrv::end_process(quillsrv::run(argc, argv)); }
