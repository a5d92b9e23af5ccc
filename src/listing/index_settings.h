// The listing settings: icons, alternative texts, descriptions, ignored
// names, header and readme files and listing options, per directory pattern.
#pragma once

#include <forward_list>
#include <optional>
#include <string>
#include <string_view>

#include "server/response_stream.h"
#include "util/text_blocks.h"

namespace quillsrv {

// How an item's entry pattern is matched.
constexpr int match_by_name = 0;
constexpr int match_by_type = 1;
constexpr int match_by_encoding = 2;

// Listing option bits.
constexpr int index_fancy = 0x01;
constexpr int index_icons_are_links = 0x02;
constexpr int index_scan_titles = 0x04;
constexpr int index_suppress_last_modified = 0x08;
constexpr int index_suppress_size = 0x10;
constexpr int index_suppress_description = 0x20;

// Names looked up in every directory: the icon of a subdirectory without one
// of its own, and the icon in front of the column headings.
constexpr std::string_view directory_icon_name = "^^DIRECTORY^^";
constexpr std::string_view blank_icon_name = "^^BLANKICON^^";

enum class IndexList { icons, alt_texts, descriptions, ignore, headers, readmes, options };

// One listing setting. In the options list `item_kind` holds the option bits.
// Its texts lie in the settings' text blocks.
struct IndexItem {
    int item_kind = match_by_name;
    // Kind 0 without wildcards: stored with "*" in front ('.gif' -> '*.gif').
    std::optional<std::string_view> entry_pattern;
    std::string_view dir_pattern;               // the item's directory followed by "*"
    std::optional<std::string_view> item_text;  // icon, text, description or file name
};

// Seven lists, most recently registered item first. Items are never removed
// while the process runs.
struct IndexSettings {
    std::forward_list<IndexItem> icons;
    std::forward_list<IndexItem> alt_texts;
    std::forward_list<IndexItem> descriptions;
    std::forward_list<IndexItem> ignore;
    std::forward_list<IndexItem> headers;
    std::forward_list<IndexItem> readmes;
    std::forward_list<IndexItem> options;
    TextBlocks texts;  // of all items: one allocation for many of them
};
extern IndexSettings index_settings;

// Empties every list (before the resource configuration is read).
void clear_index_settings();
// A new item filled from its parts, its texts kept in the settings' text
// blocks; not yet linked into a list.
IndexItem new_item(int kind, std::optional<std::string_view> pattern, std::string_view directory,
                   std::optional<std::string_view> text);

// Each registration puts its item in front of its list; `directory` is the
// directory the item belongs to ("/" for the server-wide settings). None of
// them rejects its input. `out` receives the page should memory run out.
//
// An icon written "(ALT,/icon)" also registers ALT as the alternative text.
// The kind-0 pattern "**DIRECTORY**" is stored as "^^DIRECTORY^^" by the icon
// and alternative-text registrations.
void register_icon(int kind, std::string_view icon, std::string_view pattern,
                   std::string_view directory, ResponseStream& out);
void register_alt_text(int kind, std::string_view text, std::string_view pattern,
                       std::string_view directory, ResponseStream& out);
void register_description(int kind, std::string_view text, std::string_view pattern,
                          std::string_view directory, ResponseStream& out);
void register_ignore_pattern(std::string_view pattern, std::string_view directory, ResponseStream& out);
void register_header_file(std::string_view name, std::string_view directory, ResponseStream& out);
void register_readme_file(std::string_view name, std::string_view directory, ResponseStream& out);
void register_index_flags(int bits, std::string_view directory, ResponseStream& out);
// Reads IndexOptions words (case ignored; "None" clears what came before on
// the line, unknown words are skipped) and registers one options item.
void parse_index_option_words(std::string_view text, std::string_view directory, ResponseStream& out);

// The argument words of the listing directives, as the resource and the
// access configuration files write them, registered for `directory`.
// AddIcon-like lines: an icon or text, then the names it is given to (no
// names record nothing).
void parse_icon_words(int kind, std::string_view text, std::string_view directory, ResponseStream& out);
void parse_alt_words(int kind, std::string_view text, std::string_view directory, ResponseStream& out);
// IndexIgnore: one pattern per word.
void parse_ignore_words(std::string_view text, std::string_view directory, ResponseStream& out);
// AddDescription: the text from the first double quote to the next one (or
// the end of the line), then one name. False, registering nothing, when the
// line holds no double quote.
bool parse_description_words(std::string_view text, std::string_view directory, ResponseStream& out);

// The text of the first item of `list` that applies to `path` (a full
// file-system path, or a name beginning with "^", which holds in every
// directory), or none. With `names_only`, items by type or encoding are
// skipped; otherwise they run the MIME lookup, which leaves its result in
// request.content_type and request.content_encoding.
std::optional<std::string> lookup_index_item(IndexList list, std::string_view path, bool names_only);
// As lookup_index_item, without copying: the item's text, valid for the rest
// of the process, or nullptr.
const std::string_view* find_index_text(IndexList list, std::string_view path, bool names_only);
// True when an ignore item applies to the entry's full path.
bool entry_is_ignored(std::string_view path);
// The option bits of the first options item for the directory path; 0 when
// none matches.
int index_flags_for(std::string_view path);

}  // namespace quillsrv
