// The listing settings: icons, alternative texts, descriptions, ignored
// names, header and readme files and listing options, per directory pattern.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/response_stream.h"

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

enum class IndexList { icons, alt_texts, descriptions, ignore, headers, readmes, options };

// Empties every list (before the resource configuration is read).
void clear_index_settings();
// Each registration puts its item in front of its list; `directory` is the
// directory the item belongs to ("/" for the server-wide settings).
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
// Reads IndexOptions words and registers one options item.
void parse_index_option_words(std::string_view text, std::string_view directory, ResponseStream& out);

// The text of the first item of `list` that applies to `path`, or none.
std::optional<std::string> lookup_index_item(IndexList list, std::string_view path, bool names_only);
// True when an ignore item applies to the entry's full path.
bool entry_is_ignored(std::string_view path);
// The option bits of the first options item for the directory path.
int index_flags_for(std::string_view path);

}  // namespace quillsrv
