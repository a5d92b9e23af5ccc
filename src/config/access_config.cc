// Reading the access configuration file and per-directory access files into
// the section table.
#include "config/access_config.h"

#include <span>
#include <string>
#include <string_view>

#include "config/config_reader.h"
#include "config/mime_types.h"
#include "config/resource_config.h"
#include "config/server_config.h"
#include "listing/index_settings.h"
#include "request/error_pages.h"
#include "request/request_state.h"
#include "server/connection.h"
#include "server/platform.h"
#include "util/paths.h"
#include "util/strings.h"

namespace quillsrv {

// Turns access-control text, from the server-wide file or a per-directory file, into records
// appended to section_table. Both sources run through parse_access_dir, which looks each line's
// keyword up in one directive table, checks that the source may use it and lets a handler store
// the values. Handlers reach the section, the input and the line count through a shared
// SectionReader, and a bad line ends in report_access_error, which does not return.
// parse_access_config has to run first, since it empties both the table and the record of
// per-directory files already read. Sections keep the order in which they were read.
std::vector<DirectorySection> section_table;

namespace {

// A per-directory file read by read_access_file_once, and the index of its
// section (-1 when there was no file).
struct ReadFile {
    std::string directory;
    // Part of the lookup key: the same file read under another mask may be refused or give a
    // section with other overrides, so that result cannot be shared.
    unsigned char overrides;
    // An index and not a pointer, because section_table may move its records as it grows.
    int section;
};
std::vector<ReadFile> read_files;

// Composed messages (the per-directory error page's detail, "Unknown method
// %s") hold at most this many characters.
constexpr std::size_t message_limit = 255;

std::string cut_message(std::string text) {
    if (text.size() > message_limit) text.resize(message_limit);
    return text;
}

// What the directive handlers of one section body work on.
struct SectionReader {
    // Still the local record of parse_access_dir; it is not in section_table while handlers run.
    DirectorySection& section;
    InputFile& in;
    // A reference, so that lines a handler reads itself, as in a <Limit block, are counted for the
    // caller too.
    int& line_number;
    // The override classes this source may use, tested by permitted(); a later AllowOverride
    // changes the section's own byte, not this one.
    unsigned char allowed;
    const std::string* path;   // the per-directory file, or null
    ResponseStream& out;
};

// Never returns, so handlers can test a value, call this and go on as if the value were good.
[[noreturn]] void fail(const SectionReader& reader, std::string_view reason) {
    report_access_error(reader.line_number, reason, reader.path, reader.out);
}

using Handler = void (*)(SectionReader& reader, std::string_view rest);

struct WordBit {
    std::string_view word;
    unsigned char bits;
};

// Options words; "None" and "All" set the byte instead of adding to it.
constexpr WordBit option_words[] = {
    {"Indexes", option_indexes},
    {"Includes", option_includes},
    {"IncludesNOEXEC", option_includes | option_no_exec},
    {"FollowSymLinks", option_follow_symlinks},
    {"SymLinksIfOwnerMatch", option_symlinks_if_owner},
    {"execCGI", option_exec_cgi},
};

// "Indexes" is a word of both tables with a different bit in each, so a handler must pass the
// table that belongs to its directive.
constexpr WordBit override_words[] = {
    {"Limit", override_limit},
    {"Options", override_options},
    {"FileInfo", override_file_info},
    {"AuthConfig", override_auth_config},
    {"Indexes", override_indexes},
};

// Reads words of `rest` into `byte`: a table word adds its bits, "None" sets
// 0, "All" sets `all`. False at the first other word.
bool read_bit_words(std::string_view rest, std::span<const WordBit> table, unsigned char all,
                    unsigned char& byte) {
    // Each directive line starts afresh: a second Options line replaces the first and does not add
    // to it, and a line without words leaves 0.
    byte = 0;
    while (!rest.empty()) {
        std::string_view word = take_config_word(rest);
        if (word.empty()) break;
        // Words count from left to right, so "Indexes None Includes" ends with option_includes
        // alone.
        if (equals_ignoring_case(word, "None")) {
            byte = 0;
            continue;
        }
        if (equals_ignoring_case(word, "All")) {
            byte = all;
            continue;
        }
        bool known = false;
        for (const WordBit& row : table) {
            if (equals_ignoring_case(word, row.word)) {
                byte |= row.bits;
                known = true;
                break;
            }
        }
        // The bits of the words before the unknown one stay in `byte`; both callers then fail, so
        // that half-read value never reaches the table.
        if (!known) return false;
    }
    return true;
}

void set_options(SectionReader& reader, std::string_view rest) {
    if (!read_bit_words(rest, option_words, option_all, reader.section.options))
        fail(reader, "Unknown keyword in Options directive.");
}

void set_allow_override(SectionReader& reader, std::string_view rest) {
    if (!read_bit_words(rest, override_words, override_all, reader.section.overrides))
        fail(reader, "Unknown keyword in AllowOverride directive.");
}

// Takes the whole rest of the line, so the name may contain spaces; the other Auth handlers take
// one word and ignore what follows.
void set_auth_name(SectionReader& reader, std::string_view rest) {
    reader.section.auth_name = std::string(rest);
}

void set_auth_type(SectionReader& reader, std::string_view rest) {
    reader.section.auth_type = std::string(take_config_word(rest));
}

void set_auth_user_file(SectionReader& reader, std::string_view rest) {
    reader.section.auth_user_file = std::string(take_config_word(rest));
}

void set_auth_group_file(SectionReader& reader, std::string_view rest) {
    reader.section.auth_group_file = std::string(take_config_word(rest));
}

void add_type_rule(SectionReader& reader, std::string_view rest) {
    std::string_view type = take_config_word(rest);
    std::string_view name = take_config_word(rest);
    if (type.empty() || name.empty())
        fail(reader, "AddType must be followed by a type, one space, then a file or extension.");
    // The line gives the type first, while add_type wants the name first; AddEncoding below swaps
    // its two words in the same way.
    add_type(name, type, reader.out);
}

// Goes into the shared resource settings, not the section, so it takes effect as soon as the line
// is read, is not bound to the section's pattern and is replaced by the next such line.
void set_default_type(SectionReader&, std::string_view rest) {
    resource_settings.default_type = std::string(take_config_word(rest));
}

void add_encoding_rule(SectionReader& reader, std::string_view rest) {
    std::string_view encoding = take_config_word(rest);
    std::string_view extension = take_config_word(rest);
    if (encoding.empty() || extension.empty())
        fail(reader, "AddEncoding must be followed by a type, one space, then a file or extension.");
    add_encoding(extension, encoding, reader.out);
}

void add_redirect(SectionReader& reader, std::string_view rest) {
    std::string_view prefix = take_config_word(rest);
    std::string_view target = take_config_word(rest);
    if (prefix.empty() || target.empty() || !has_url_scheme(target))
        fail(reader, "Redirect must be followed by a document, one space, then a URL.");
    // The table lists Redirect under FileInfo, so a per-directory file with that permission gets
    // this far and is told the specific reason; without it, permitted() has already answered
    // "override violation".
    if (reader.path != nullptr) fail(reader, "Redirect no longer supported from .htaccess files.");
    // The redirect table is shared with the resource configuration file.
    static_assert(alias_table_size == 20, "the message names the table size");
    if (!append_redirect(prefix, target)) fail(reader, "Too many redirects: at most 20.");
}

void set_default_icon(SectionReader&, std::string_view rest) {
    resource_settings.default_icon = std::string(take_config_word(rest));
}

// Listing directives store nothing in the section itself. They pass its pattern along with the
// words, so the pattern must be set before any handler runs.
void add_description(SectionReader& reader, std::string_view rest) {
    if (!parse_description_words(rest, reader.section.pattern, reader.out))
        fail(reader, "AddDescription must have quotes");
}

void add_ignore(SectionReader& reader, std::string_view rest) {
    parse_ignore_words(rest, reader.section.pattern, reader.out);
}

// The three AddIcon directives differ only in `kind`, what an icon is chosen by: name, type or
// encoding.
void add_icons(SectionReader& reader, std::string_view rest, int kind) {
    parse_icon_words(kind, rest, reader.section.pattern, reader.out);
}

void add_icon(SectionReader& reader, std::string_view rest) { add_icons(reader, rest, match_by_name); }
void add_icon_by_type(SectionReader& reader, std::string_view rest) { add_icons(reader, rest, match_by_type); }
void add_icon_by_encoding(SectionReader& reader, std::string_view rest) {
    add_icons(reader, rest, match_by_encoding);
}

void set_readme(SectionReader& reader, std::string_view rest) {
    register_readme_file(take_config_word(rest), reader.section.pattern, reader.out);
}

void set_header(SectionReader& reader, std::string_view rest) {
    register_header_file(take_config_word(rest), reader.section.pattern, reader.out);
}

void set_index_options(SectionReader& reader, std::string_view rest) {
    parse_index_option_words(rest, reader.section.pattern, reader.out);
}

// The methods a <Limit block names.
using MethodFlags = std::array<bool, method_count>;

// Every flagged method gets its own copy of the text, so each method's list can be read alone, in
// the order of the file.
void append_to_flagged(MethodLists& lists, const MethodFlags& flags, std::string_view text) {
    for (int m = 0; m < method_count; ++m)
        if (flags[m]) lists[m].emplace_back(text);
}

// <Limit GET POST>
//   order deny,allow | allow,deny | mutual-failure
//   allow from host...          deny from host...
//   require rest of line
// </Limit>
void read_limit_block(SectionReader& reader, std::string_view rest) {
    constexpr std::string_view method_names[method_count] = {"GET", "PUT", "POST", "DELETE"};
    MethodFlags flags{};
    // The keyword "<Limit" is already gone from `rest`; for "<Limit GET POST>" this leaves "GET
    // POST".
    std::string_view methods = take_word(rest, '>');
    while (!methods.empty()) {
        std::string_view word = take_config_word(methods);
        if (word.empty()) break;
        // A word that is none of the four names sets no flag. The block is still read to its end
        // and checked, but stores values only for the flagged methods.
        for (int m = 0; m < method_count; ++m)
            if (equals_ignoring_case(word, method_names[m])) flags[m] = true;
    }
    DirectorySection& section = reader.section;
    // Set before the body is read, so a method counts as limited even when the block turns out to
    // be empty.
    for (int m = 0; m < method_count; ++m)
        if (flags[m]) section.limited[m] = true;
    std::string line;
    for (;;) {
        // The end of the file inside a block is an error, whereas a section body may simply end
        // with the file.
        if (read_config_line(line, config_line_size, reader.in)) fail(reader, "Limit missing /Limit");
        ++reader.line_number;
        if (is_skipped_line(line)) continue;
        // The whole line must match; with anything after the tag it falls through to the
        // unknown-keyword error.
        if (equals_ignoring_case(line, "</Limit>")) return;
        std::string_view body = line;
        std::string_view keyword = take_config_word(body);
        if (equals_ignoring_case(keyword, "order")) {
            int order;
            // The rest of the line is compared as one piece, so "deny, allow" with a space is an
            // unknown order.
            if (equals_ignoring_case(body, "allow,deny")) order = order_allow_deny;
            else if (equals_ignoring_case(body, "deny,allow")) order = order_deny_allow;
            else if (equals_ignoring_case(body, "mutual-failure")) order = order_mutual_failure;
            else fail(reader, "Unknown order.");
            // One value per method: a later order line replaces an earlier one, while hosts and
            // require lines add up.
            for (int m = 0; m < method_count; ++m)
                if (flags[m]) section.order[m] = order;
        } else if (equals_ignoring_case(keyword, "allow") || equals_ignoring_case(keyword, "deny")) {
            bool allow = equals_ignoring_case(keyword, "allow");
            // Compared in exact case, unlike the keywords: "allow From" is refused.
            if (take_config_word(body) != "from")
                fail(reader, allow ? "allow must be followed by from." : "deny must be followed by from.");
            // In a block for GET and POST, "allow from a b" adds both a and b to the GET list and
            // to the POST list.
            MethodLists& lists = allow ? section.allow_hosts : section.deny_hosts;
            while (!body.empty()) {
                std::string_view host = take_config_word(body);
                if (host.empty()) break;
                append_to_flagged(lists, flags, host);
            }
        } else if (equals_ignoring_case(keyword, "require")) {
            // Kept unparsed: "require user ann" is stored as "user ann".
            append_to_flagged(section.require_lines, flags, body);
        } else {
            fail(reader, "Unknown keyword in Limit region.");
        }
    }
}

// A directive never permitted in a per-directory file.
constexpr unsigned char never_in_file = 0;

struct Directive {
    std::string_view keyword;
    // The override bit a per-directory file needs for this keyword, or never_in_file for one that
    // only the server's own file may hold.
    unsigned char permitted_by;
    Handler handler;
};

// Searched from the top, ignoring case. "<Limit" stands here without its ">" because only the
// first word of a line is looked up; the method names are left for the handler.
constexpr Directive directives[] = {
    {"AllowOverride", never_in_file, set_allow_override},
    {"Options", override_options, set_options},
    {"AuthName", override_auth_config, set_auth_name},
    {"AuthType", override_auth_config, set_auth_type},
    {"AuthUserFile", override_auth_config, set_auth_user_file},
    {"AuthGroupFile", override_auth_config, set_auth_group_file},
    {"AddType", override_file_info, add_type_rule},
    {"DefaultType", override_file_info, set_default_type},
    {"AddEncoding", override_file_info, add_encoding_rule},
    {"Redirect", override_file_info, add_redirect},
    {"DefaultIcon", override_indexes, set_default_icon},
    {"AddDescription", override_indexes, add_description},
    {"IndexIgnore", override_indexes, add_ignore},
    {"AddIcon", override_indexes, add_icon},
    {"AddIconByType", override_indexes, add_icon_by_type},
    {"AddIconByEncoding", override_indexes, add_icon_by_encoding},
    {"ReadmeName", override_indexes, set_readme},
    {"HeaderName", override_indexes, set_header},
    {"IndexOptions", override_indexes, set_index_options},
    {"<Limit", override_limit, read_limit_block},
};

// The server's own file is parsed with override_all, per-directory files with the mask their
// caller gives: under override_limit alone, a <Limit block passes and Options does not.
bool permitted(const Directive& directive, const SectionReader& reader) {
    if (directive.permitted_by == never_in_file) return reader.path == nullptr;
    return (reader.allowed & directive.permitted_by) != 0;
}

}  // namespace

[[noreturn]] void report_access_error(int line_number, std::string_view reason, const std::string* path,
                                      ResponseStream& out) {
    // No path means the server's own configuration: the message names the line, is flushed to the
    // stream and then ends the process. A per-directory file costs only the request, with a 500
    // page that names the file and the reason but no line.
    if (path == nullptr) {
        std::string lines = "Syntax error on line " + std::to_string(line_number) + " of access config. file.\n";
        lines.append(reason);
        lines += "\n";
        stream_write(out, lines);
        stream_flush(out);
        end_on_configuration_error(lines);
    }
    std::string detail = "quillsrv: syntax error or override violation in access control file ";
    detail += *path;
    detail += ", reason: ";
    detail += reason;
    // The cut covers the whole detail, so with a long path it is the reason at the end that gets
    // shortened.
    send_error_page(500, cut_message(std::move(detail)), out);
}

// Reads one body up to </Directory> or the end of the input and returns the number of the last
// line read, from which the caller goes on counting.
int parse_access_dir(InputFile& in, int line_number, unsigned char allowed, std::string_view pattern,
                     const std::string* path, ResponseStream& out) {
    // Filled aside and appended at the end: a section that fails is not
    // counted.
    DirectorySection section;
    // Marks a section without an Options line, so that it can be told from one that sets its
    // options.
    section.options = option_unset;
    // Stands unless an AllowOverride line replaces it, which only the server's own file may
    // contain; there the starting value is override_all.
    section.overrides = allowed;
    // A plain directory is stored with a closing slash, "/docs" as "/docs/", while a wildcard
    // pattern is kept as written.
    section.pattern = has_wildcards(pattern) ? std::string(pattern) : copy_with_trailing_slash(pattern);
    section.per_directory = path != nullptr;
    SectionReader reader{section, in, line_number, allowed, path, out};
    std::string line;
    while (!read_config_line(line, config_line_size, in)) {
        ++line_number;
        if (is_skipped_line(line)) continue;
        std::string_view rest = line;
        std::string_view keyword = take_config_word(rest);
        if (equals_ignoring_case(keyword, "</Directory>")) break;
        const Directive* found = nullptr;
        for (const Directive& directive : directives) {
            if (equals_ignoring_case(keyword, directive.keyword)) {
                found = &directive;
                break;
            }
        }
        if (found == nullptr) fail(reader, cut_message("Unknown method " + std::string(keyword)));
        // Has to come before the handler, since some handlers change shared settings at once and
        // nothing here would undo that.
        if (!permitted(*found, reader)) fail(reader, "override violation");
        // May consume further lines of the input: a <Limit block is read through its closing tag
        // before the loop goes on.
        found->handler(reader, rest);
    }
    section_table.push_back(std::move(section));
    return line_number;
}

// The access configuration file holds sections:
//   <Directory /path/or/*/pattern>
//   ...section body...
//   </Directory>
void parse_access_config(ResponseStream& messages) {
    section_table.clear();
    // Sections are large records: room for a typical file's and a request's
    // per-directory ones, so that the table is not moved as it grows.
    section_table.reserve(16);
    // The remembered results hold indexes into section_table, so the two must be emptied together.
    read_files.clear();
    const std::string& file_name = server_settings.access_config_path;
    InputFile in;
    if (!open_input(in, file_name))
        report_open_failure(messages, {"quillsrv: could not open access configuration file ", file_name, ".\n"},
                            last_error());
    note_configuration_file(in, file_name);
    int line_number = 0;
    std::string line;
    line.reserve(config_line_size);
    while (!read_config_line(line, config_line_size, in)) {
        ++line_number;
        if (is_skipped_line(line)) continue;
        std::string_view rest = line;
        std::string_view keyword = take_config_word(rest);
        if (!equals_ignoring_case(keyword, "<Directory"))
            report_access_error(line_number, "Unknown directive " + std::string(keyword) + ".", nullptr, messages);
        // A view into `line`, which stays valid during the call below because parse_access_dir
        // reads the body into a string of its own.
        std::string_view pattern = take_word(rest, '>');
        line_number = parse_access_dir(in, line_number, override_all, pattern, nullptr, messages);
    }
    close_input(in);
}

// True means that exactly one section was appended and is now the last of the table;
// read_access_file_once relies on this. A syntax error does not come back as false but ends in the
// error page.
bool read_access_file(std::string_view directory, unsigned char overrides, ResponseStream& out) {
    std::string path = join_path(directory, resource_settings.access_file_name);
    // Only a regular file counts: opening a named pipe would wait for a
    // writer for ever, and a directory holds no text.
    FileStatus status;
    if (file_status(path, status) == -1 || !status.is_regular) return false;
    InputFile in;
    if (!open_input(in, path)) return false;
    parse_access_dir(in, 0, overrides, directory, &path, out);
    close_input(in);
    return true;
}

// Spares repeated reads when a directory is asked for again, and keeps its section from being
// appended twice for the same overrides.
int read_access_file_once(const std::string& directory, unsigned char overrides, ResponseStream& out) {
    for (const ReadFile& file : read_files)
        if (file.overrides == overrides && file.directory == directory) return file.section;
    // The size is taken after the read has appended its section: a table of 4 grows to 5 and the
    // index is 4.
    const int section = read_access_file(directory, overrides, out) ? static_cast<int>(section_table.size()) - 1 : -1;
    // A directory without a file is remembered too, as -1, so it is not looked up on disk again.
    read_files.push_back({directory, overrides, section});
    return section;
}

}  // namespace quillsrv
