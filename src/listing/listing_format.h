// The pieces of a directory listing: its entries, the list or table body,
// header and readme files, titles of HTML documents, and the size column
// that the fsize directive shares.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/response_stream.h"

namespace quillsrv {

// One listed entry.
struct DirEntry {
    std::string entry_name;               // a directory's name ends in "/" in the table form
    const std::string_view* icon = nullptr;    // from the listing settings, not owned
    const std::string_view* alt_text = nullptr;
    std::optional<std::string> description;
    long long size = -1;                  // -1: a directory, unknown, or the plain form
    std::time_t modified = -1;            // -1: unknown, or the plain form
};

// The table form's column headings.
constexpr std::string_view name_heading = "Name                   ";
constexpr std::string_view modified_heading = "Last modified     ";
constexpr std::string_view size_heading = "Size  ";
constexpr std::string_view description_heading = "Description";
// The time column: 17 characters, local time.
constexpr std::string_view modified_pattern = "%d-%b-%y %H:%M  ";
constexpr std::string_view no_modified_time = "                 ";
// The visible width of the name column, and how much of a name it shows
// before the ">" that marks a cut.
constexpr std::size_t name_column_width = 23;
constexpr std::size_t shown_name_length = 21;

// The entry for `name` in the directory `directory` (a path ending in "/"),
// or none for "." and ignored names. `flags` are the listing's option bits:
// only the table form reads the entry's status, icons, texts and
// descriptions.
std::optional<DirEntry> make_dir_entry(std::string_view directory, std::string_view name, int flags);
// The sort order: byte-wise by name.
bool compare_entry_names(const DirEntry& a, const DirEntry& b);
// The list or the table, from its opening tag to its closing tag. `url` is
// the directory's URL ("" counts as "/"). Names and descriptions are
// HTML-escaped; links are percent-encoded.
void write_listing_body(const std::vector<DirEntry>& entries, std::string_view url, int flags,
                        ResponseStream& out);
// Inserts the header or readme file `name` of `directory`: "name.html" as
// HTML, else "name" as plain text, HTML-escaped inside <PRE>. `rule` puts
// "<HR>" in front. False when neither file could be read (a file that is not
// a regular file counts as one that cannot be opened); what was written
// before a failed open stays. A name holding "/" names no file, and a file
// that a request would not be admitted to (access rules, symbolic-link
// options) counts as absent; the access evaluation may end the process as
// it does for a request.
bool include_listing_file(std::string_view directory, std::string_view name, bool rule,
                          ResponseStream& out);
// The text after "<TITLE>" in the first 255 bytes of an HTML document
// without encoding, up to the next "<", line ends turned into spaces; none
// for other files (also for anything but a regular file) or without a title. Runs the MIME lookup, which changes
// request.content_type.
std::optional<std::string> html_title_of(std::string_view path);

// Writes the five-column size text: "    -" for -1, "   0K", "   1K" below
// 1024 bytes, then whole kilobytes "%4dK" and from 1048576 on megabytes
// "%4dM". Adds the characters to request.bytes_sent.
void write_size_column(long long size, ResponseStream& out);
// Cuts a description to the room the line leaves (23 characters, 17 more
// without the time column and 7 more without the size column), ending it
// with ">". Characters inside "<...>" do not count; a text whose last tag is
// not closed is left unchanged. True when the text was cut.
bool clip_description(std::string& text, int flags);

}  // namespace quillsrv
