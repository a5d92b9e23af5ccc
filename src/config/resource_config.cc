// The resource configuration file: document root, aliases, redirects, type
// and encoding rules, and the listing settings that hold for every directory.
#include "config/resource_config.h"

#include <string>

#include "config/config_reader.h"
#include "config/mime_types.h"
#include "config/server_config.h"
#include "listing/index_settings.h"
#include "server/platform.h"
#include "util/config_line.h"
#include "util/paths.h"
#include "util/strings.h"

namespace quillsrv {

ResourceSettings resource_settings;
AliasTable alias_table;

namespace {

// The directory pattern of every listing setting made here.
constexpr std::string_view every_directory = "/";

// A real path is absolute when it begins with "/" or has a drive prefix.
bool is_absolute_real_path(std::string_view path) {
    return (!path.empty() && path.front() == '/') || (path.size() >= 2 && path[1] == ':');
}

// Both alias tables hold alias_table_size entries. A line that would add one
// more is refused with a syntax error of its own rather than dropped, so that
// the operator learns why a mapping does not work. Texts have no length cut:
// the strings hold whatever the lines and the joins give.
static_assert(alias_table_size == 20, "the messages below name the table size");
void append_alias_line(std::string_view rest, ConfigPlace& place, int kind, std::string_view message) {
    std::string_view fake = take_config_word(rest);
    std::string_view real = take_config_word(rest);
    if (fake.empty() || real.empty()) report_syntax_error(place, {message});
    if (!append_alias(fake, real, kind)) report_syntax_error(place, {"Too many aliases: at most 20.\n"});
}

void set_script_alias(std::string_view rest, ConfigPlace& place) {
    append_alias_line(rest, place, alias_script,
                      "ScriptAlias must be followed by a fakename, one space, then a realname.\n");
}

void set_old_script_alias(std::string_view rest, ConfigPlace& place) {
    append_alias_line(rest, place, alias_old_script,
                      "ScriptAlias must be followed by a fakename, one space, then a realname.\n");
}

void set_alias(std::string_view rest, ConfigPlace& place) {
    append_alias_line(rest, place, alias_document,
                      "Alias must be followed by a fakename, one space, then a realname.\n");
}

void set_user_dir(std::string_view, ConfigPlace&) {
    // Accepted for old files; user directories are not served.
}

void set_directory_index(std::string_view rest, ConfigPlace&) {
    resource_settings.directory_index.assign(take_config_word(rest));
}

void set_default_type(std::string_view rest, ConfigPlace&) {
    resource_settings.default_type.assign(take_config_word(rest));
}

void set_access_file_name(std::string_view rest, ConfigPlace&) {
    resource_settings.access_file_name.assign(take_config_word(rest));
}

void set_document_root(std::string_view rest, ConfigPlace& place) {
    std::string_view word = take_config_word(rest);
    if (!path_is_directory(word)) report_syntax_error(place, {word, " is not a valid directory.\n"});
    note_configuration_directory(word);
    resource_settings.document_root.assign(word);
}

void set_add_type(std::string_view rest, ConfigPlace& place) {
    std::string_view type = take_config_word(rest);
    std::string_view name = take_config_word(rest);
    if (type.empty() || name.empty())
        report_syntax_error(place, {"AddType must be followed by a type, one space, then a file or extension.\n"});
    add_type(name, type, place.messages);
}

void set_add_encoding(std::string_view rest, ConfigPlace& place) {
    std::string_view encoding = take_config_word(rest);
    std::string_view extension = take_config_word(rest);
    if (encoding.empty() || extension.empty())
        report_syntax_error(place,
                            {"AddEncoding must be followed by a type, one space, then a file or extension.\n"});
    add_encoding(extension, encoding, place.messages);
}

void set_redirect(std::string_view rest, ConfigPlace& place) {
    std::string_view document = take_config_word(rest);
    std::string_view target = take_config_word(rest);
    if (document.empty() || target.empty() || !has_url_scheme(target))
        report_syntax_error(place, {"Redirect must be followed by a document, one space, then a URL.\n"});
    if (!append_redirect(document, target)) report_syntax_error(place, {"Too many redirects: at most 20.\n"});
}

void set_fancy_indexing(std::string_view rest, ConfigPlace& place) {
    // The value keeps its case, unlike the keyword.
    std::string_view word = take_config_word(rest);
    if (word == "on")
        register_index_flags(index_fancy, every_directory, place.messages);
    else if (word == "off")
        register_index_flags(0, every_directory, place.messages);
    else
        report_syntax_error(place, {"FancyIndexing must be on or off.\n"});
}

void set_add_description(std::string_view rest, ConfigPlace& place) {
    if (!parse_description_words(rest, every_directory, place.messages))
        report_syntax_error(place, {"AddDescription must have quotes around the description.\n"});
}

void set_index_ignore(std::string_view rest, ConfigPlace& place) {
    parse_ignore_words(rest, every_directory, place.messages);
}

void set_add_icon(std::string_view rest, ConfigPlace& place) {
    parse_icon_words(match_by_name, rest, every_directory, place.messages);
}
void set_add_icon_by_type(std::string_view rest, ConfigPlace& place) {
    parse_icon_words(match_by_type, rest, every_directory, place.messages);
}
void set_add_icon_by_encoding(std::string_view rest, ConfigPlace& place) {
    parse_icon_words(match_by_encoding, rest, every_directory, place.messages);
}
void set_add_alt(std::string_view rest, ConfigPlace& place) {
    parse_alt_words(match_by_name, rest, every_directory, place.messages);
}
void set_add_alt_by_type(std::string_view rest, ConfigPlace& place) {
    parse_alt_words(match_by_type, rest, every_directory, place.messages);
}
void set_add_alt_by_encoding(std::string_view rest, ConfigPlace& place) {
    parse_alt_words(match_by_encoding, rest, every_directory, place.messages);
}

void set_default_icon(std::string_view rest, ConfigPlace&) {
    resource_settings.default_icon.assign(take_config_word(rest));
}

void set_readme_name(std::string_view rest, ConfigPlace& place) {
    register_readme_file(take_config_word(rest), every_directory, place.messages);
}

void set_header_name(std::string_view rest, ConfigPlace& place) {
    register_header_file(take_config_word(rest), every_directory, place.messages);
}

void set_index_options(std::string_view rest, ConfigPlace& place) {
    parse_index_option_words(rest, every_directory, place.messages);
}

constexpr ConfigKeyword resource_keywords[] = {
    {"ScriptAlias", set_script_alias},
    {"OldScriptAlias", set_old_script_alias},
    {"UserDir", set_user_dir},
    {"DirectoryIndex", set_directory_index},
    {"DefaultType", set_default_type},
    {"AccessFileName", set_access_file_name},
    {"DocumentRoot", set_document_root},
    {"Alias", set_alias},
    {"AddType", set_add_type},
    {"AddEncoding", set_add_encoding},
    {"Redirect", set_redirect},
    {"FancyIndexing", set_fancy_indexing},
    {"AddDescription", set_add_description},
    {"IndexIgnore", set_index_ignore},
    {"AddIcon", set_add_icon},
    {"AddIconByType", set_add_icon_by_type},
    {"AddIconByEncoding", set_add_icon_by_encoding},
    {"AddAlt", set_add_alt},
    {"AddAltByType", set_add_alt_by_type},
    {"AddAltByEncoding", set_add_alt_by_encoding},
    {"DefaultIcon", set_default_icon},
    {"ReadmeName", set_readme_name},
    {"HeaderName", set_header_name},
    {"IndexOptions", set_index_options},
};

}  // namespace

bool append_alias(std::string_view fake_name, std::string_view real_path, int kind) {
    if (alias_table.aliases.size() >= alias_table_size) return false;
    AliasEntry& entry = alias_table.aliases.emplace_back();
    entry.fake_name.assign(fake_name);
    entry.kind = kind;
    if (is_absolute_real_path(real_path))
        entry.real_name.assign(real_path);
    else if (kind == alias_document)
        entry.real_name = join_path(resource_settings.document_root, real_path);
    else
        entry.real_name = join_path(server_settings.server_root, real_path);
    return true;
}

bool append_redirect(std::string_view fake_name, std::string_view target_url) {
    if (alias_table.redirects.size() >= alias_table_size) return false;
    RedirectEntry& entry = alias_table.redirects.emplace_back();
    entry.fake_name.assign(fake_name);
    entry.target_url.assign(target_url);
    return true;
}

// Accepted lines, a keyword and its words each (later lines of a
// single-valued keyword win; the list keywords add entries):
//   Alias|ScriptAlias|OldScriptAlias /url-prefix/ path
//   Redirect /url-prefix scheme://target
//   DocumentRoot dir / DirectoryIndex name / AccessFileName name
//   DefaultType type / AddType type name / AddEncoding encoding extension
//   FancyIndexing on|off / AddDescription "text" name / IndexIgnore word...
//   AddIcon[ByType|ByEncoding] icon name... / AddAlt[ByType|ByEncoding] text name...
//   DefaultIcon icon / ReadmeName name / HeaderName name / IndexOptions word...
//   UserDir word (no effect)
void parse_resource_config(ResponseStream& messages) {
    resource_settings = ResourceSettings{};
    // The plain-listing entry for "/" comes before every listing setting of
    // the file, so that each of them is met first.
    register_index_flags(0, every_directory, messages);

    const std::string& path = server_settings.resource_config_path;
    InputFile in;
    if (!open_input(in, path)) {
        int error = last_error();
        report_open_failure(messages, {"quillsrv: could not open document config. file ", path, "\n"}, error);
    }
    note_configuration_file(in, path);
    ConfigPlace place{messages, path};
    read_keyword_lines(in, place, resource_keywords);
    close_input(in);
}

}  // namespace quillsrv
