// The MIME table: extension buckets from the types file, AddType and
// AddEncoding rules, and the lookup of a file name's type and encodings.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/response_stream.h"
#include "util/text_blocks.h"

namespace quillsrv {

constexpr const char* cgi_type = "application/x-httpd-cgi";
constexpr const char* parsed_type = "text/x-server-parsed-html";

// One entry: an extension and its type, or a rule's name and its value.
// Both texts lie in the table's text blocks.
struct MimeEntry {
    std::string_view key;
    std::string_view value;
};

// Extensions are spread over one bucket per letter a-z (by the first
// character of the lower-cased key) and one bucket for every other first
// character.
constexpr std::size_t mime_bucket_count = 27;
constexpr std::size_t other_bucket = 26;

struct MimeTable {
    // The extension entries, bucket after bucket, each bucket in its order:
    // a lookup takes the first equal key. Bucket b is the entries from
    // bucket_starts[b] up to bucket_starts[b + 1].
    std::vector<MimeEntry> extensions;
    std::array<std::uint32_t, mime_bucket_count + 1> bucket_starts{};
    // Oldest first; lookups walk them from the newest (the back).
    std::vector<MimeEntry> type_rules;
    std::vector<MimeEntry> encoding_rules;
    // The texts of all entries, so that an entry costs no allocation of its
    // own; kept as long as the table.
    TextBlocks texts;
    // The types file, opened with the rest of the configuration and read
    // when a lookup first needs it: most answers (error pages, scripts,
    // redirects) never look a type up. Then its bytes.
    int source = -1;
    std::unique_ptr<char[]> source_bytes;
    std::size_t source_size = 0;
    // Whether the extension entries have been made (a table built entry by
    // entry has them from the start).
    bool extensions_made = true;
    // Before the entries are made: the one extension looked up so far, read
    // straight from the file's bytes, and its type (none: not listed).
    // Making the entries pays only from a second, other extension on.
    bool scanned = false;
    std::string scanned_extension;
    std::optional<std::string> scanned_type;
};
extern MimeTable mime_table;

// A copy of `text` in the table's text blocks, valid until the table is
// replaced.
std::string_view keep_mime_text(std::string_view text);

// The bucket of an extension: its first letter's, else other_bucket (also
// for an empty extension).
std::size_t mime_bucket_of(std::string_view extension);
// The entries of bucket `bucket`, in order.
std::span<const MimeEntry> mime_bucket(std::size_t bucket);
// Inserts an extension entry (its key already lower-cased, both texts kept
// by the table) into its bucket. An entry goes in front of the first entry
// whose key is not smaller, except that a bucket of two or more entries
// keeps its first entry first.
void insert_extension(MimeEntry entry);

// Reads types_config_path into an emptied table; ends the process with
// status 1 when the file cannot be opened (messages on standard error).
// Lines are "type ext ext ..."; "#" lines and lines without extensions add
// nothing, and nothing in the file is an error. The file is opened here
// and read at the first lookup (mime_bucket, find_file_type).
void init_mime();
// A configuration read ahead of its connections closes the types file
// before its table was read; each connection opens it for itself then
// (ending as init_mime does when it cannot), so that no two processes read
// through one open file.
void close_types_file();
void open_types_file();
// Adds a type rule for a file name or extension (a trailing match, ignoring
// case); newer rules win. Both texts are copied.
void add_type(std::string_view name_or_extension, std::string_view type, ResponseStream& messages);
// Adds an encoding rule for an extension (an exact match of the text after
// a dot); newer rules win. Both texts are copied.
void add_encoding(std::string_view extension, std::string_view encoding, ResponseStream& messages);
// Sets request.content_type; with `record`, appends the encodings found to
// request.content_encoding (", " between two), which the caller empties
// first. Encodings come off the end of the name first, then type rules,
// then the extension table, then default_type. Never fails.
void find_file_type(std::string_view file_name, bool record);

}  // namespace quillsrv
