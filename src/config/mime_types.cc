// The MIME table and the lookup of a file name's content type and encodings.
#include "config/mime_types.h"

#include <algorithm>
#include <cstring>

#include "config/config_reader.h"
#include "config/resource_config.h"
#include "config/server_config.h"
#include "request/request_state.h"
#include "server/platform.h"
#include "util/config_line.h"
#include "util/paths.h"
#include "util/strings.h"

namespace quillsrv {

MimeTable mime_table;

namespace {
// The bucket of each first byte, one lookup: every extension of the types
// file is put in its bucket.
struct BucketOfByte {
    unsigned char at[256] = {};
    constexpr BucketOfByte() {
        for (int c = 0; c < 256; ++c) at[c] = static_cast<unsigned char>(other_bucket);
        for (int c = 0; c < 26; ++c) at['a' + c] = at['A' + c] = static_cast<unsigned char>(c);
    }
};
constexpr BucketOfByte bucket_of_byte;

void make_extension_entries_if_needed();
}  // namespace

std::size_t mime_bucket_of(std::string_view extension) {
    if (extension.empty()) return other_bucket;
    return bucket_of_byte.at[static_cast<unsigned char>(extension.front())];
}

std::span<const MimeEntry> mime_bucket(std::size_t bucket) {
    make_extension_entries_if_needed();
    const auto& starts = mime_table.bucket_starts;
    return std::span<const MimeEntry>(mime_table.extensions)
        .subspan(starts[bucket], starts[bucket + 1] - starts[bucket]);
}

std::string_view keep_mime_text(std::string_view text) { return keep_text(mime_table.texts, text); }

namespace {

// Whether `a` comes before `b` in byte order (the order of std::string_view),
// compared here without a library call: keys are a few bytes long.
bool key_less(std::string_view a, std::string_view b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i)
        if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    return a.size() < b.size();
}

// Where a new key goes among the `size` keys of a bucket (`key_at(i)` gives
// each): in front of the first key that is not smaller, except that a
// bucket of two or more entries keeps its first entry first. The keys after
// the first are then always in order, so the place is found by halving.
template <class KeyAt>
std::size_t insertion_index(std::size_t size, const KeyAt& key_at, std::string_view key) {
    if (size <= 1) return size == 1 && key_less(key_at(0), key) ? 1 : 0;
    std::size_t low = 1, high = size;
    while (low < high) {
        std::size_t middle = low + (high - low) / 2;
        if (key_less(key_at(middle), key))
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

}  // namespace

void insert_extension(MimeEntry entry) {
    make_extension_entries_if_needed();
    const std::size_t bucket = mime_bucket_of(entry.key);
    auto& starts = mime_table.bucket_starts;
    const std::size_t start = starts[bucket];
    auto key_at = [&](std::size_t i) { return mime_table.extensions[start + i].key; };
    const std::size_t at = start + insertion_index(starts[bucket + 1] - start, key_at, entry.key);
    mime_table.extensions.insert(mime_table.extensions.begin() + static_cast<std::ptrdiff_t>(at), entry);
    for (std::size_t later = bucket + 1; later < starts.size(); ++later) ++starts[later];
}

namespace {

// The types file's bytes, read at their first use.
void read_types_file() {
    if (mime_table.source < 0) return;
    std::size_t capacity = input_block_size;
    auto& bytes = mime_table.source_bytes;
    bytes = std::make_unique_for_overwrite<char[]>(capacity);
    std::size_t& size = mime_table.source_size;
    for (;;) {
        if (size == capacity) {
            auto larger = std::make_unique_for_overwrite<char[]>(capacity * 2);
            std::memcpy(larger.get(), bytes.get(), size);
            bytes = std::move(larger);
            capacity *= 2;
        }
        // A read error ends the file, as it ends a line reader's.
        long n = read_handle(mime_table.source, bytes.get() + size, capacity - size);
        if (n <= 0) break;
        size += static_cast<std::size_t>(n);
    }
    close_handle(mime_table.source);
    mime_table.source = -1;
}

// Reads the types file's lines, one type and its extensions a line:
//   # comment
//   text/html html htm
//   application/octet-stream          (no extension: adds nothing)
// and calls `line_words(words)` for each line of a type and at least one
// extension. The words are valid during the call only.
template <class Line>
void read_type_lines(const Line& line_words) {
    read_types_file();
    // The bytes, as the one block of an input that has ended: read line by
    // line exactly as the file itself would be.
    InputFile in;
    in.block = std::move(mime_table.source_bytes);
    in.count = mime_table.source_size;
    in.ended = true;
    // The words of a line are mostly taken straight from the block.
    std::vector<std::string_view> words;
    words.reserve(64);
    std::string line;
    line.reserve(config_line_size);
    for (;;) {
        if (!take_buffered_line_words(words, config_line_size, in)) {
            if (read_config_line(line, config_line_size, in)) break;
            if (is_skipped_line(line)) continue;
            for (std::string_view rest = line; !rest.empty();) words.push_back(take_config_word(rest));
        }
        // A type alone, an empty line and a comment add nothing.
        if (words.size() >= 2) line_words(words);
    }
    mime_table.source_bytes = std::move(in.block);
}

void make_extension_entries() {
    mime_table.extensions_made = true;
    // The text from the type to the last extension is kept in the table's
    // text blocks and the entries view it, and the entries are gathered
    // first, so that the table's entries are allocated once, at their
    // final number.
    std::vector<MimeEntry> entries;
    entries.reserve(512);
    // Counted as they come: bucket b's size goes to starts[b + 1].
    auto& starts = mime_table.bucket_starts;
    read_type_lines([&](const std::vector<std::string_view>& words) {
        const char* const from = words.front().data();
        const std::size_t size = static_cast<std::size_t>(words.back().data() + words.back().size() - from);
        char* const kept = text_space(mime_table.texts, size);
        std::memcpy(kept, from, size);
        // The extensions are lower-cased all at once: the white space between
        // them does not change, so neither do the words.
        const std::size_t extensions_start = static_cast<std::size_t>(words[1].data() - from);
        for (std::size_t i = extensions_start; i < size; ++i) kept[i] = ascii_lower(kept[i]);
        const std::string_view type(kept, words.front().size());
        for (std::size_t w = 1; w < words.size(); ++w) {
            const MimeEntry& entry = entries.emplace_back(
                MimeEntry{{kept + (words[w].data() - from), words[w].size()}, type});
            ++starts[mime_bucket_of(entry.key) + 1];
        }
    });

    // The entries go to their buckets in the order of the file, and each
    // bucket then puts them in place one by one as insert_extension would.
    for (std::size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
    std::vector<MimeEntry>& extensions = mime_table.extensions;
    extensions.resize(entries.size());
    std::array<std::uint32_t, mime_bucket_count> filled{};
    for (const MimeEntry& entry : entries) {
        const std::size_t bucket = mime_bucket_of(entry.key);
        extensions[starts[bucket] + filled[bucket]++] = entry;
    }
    for (std::size_t b = 0; b < mime_bucket_count; ++b) {
        MimeEntry* const bucket = extensions.data() + starts[b];
        auto key_at = [&](std::size_t i) { return bucket[i].key; };
        for (std::size_t placed = 1; placed < starts[b + 1] - starts[b]; ++placed) {
            const MimeEntry entry = bucket[placed];
            const std::size_t at = insertion_index(placed, key_at, entry.key);
            std::copy_backward(bucket + at, bucket + placed, bucket + placed + 1);
            bucket[at] = entry;
        }
    }
}

void make_extension_entries_if_needed() {
    if (!mime_table.extensions_made) make_extension_entries();
}

// The type the entries would give `extension`, read from the file's lines
// without making them. The insertion order makes it plain: a bucket's first
// entry is the smaller of its first two keys (the second one on a tie, or
// the only one) and stays first; every later key goes in front of the keys
// from the second place on that are not smaller, so that among the others
// the last equal key of the file comes first.
std::optional<std::string> scan_extension_type(std::string_view extension) {
    struct Seen {
        std::string key;  // lower-cased
        std::string type;
        bool equal = false;
    };
    const std::size_t bucket = mime_bucket_of(extension);
    Seen first, second;
    std::size_t in_bucket = 0;
    std::optional<std::string> last_equal;
    read_type_lines([&](const std::vector<std::string_view>& words) {
        for (std::size_t w = 1; w < words.size(); ++w) {
            if (mime_bucket_of(words[w]) != bucket) continue;
            const bool equal = equals_ignoring_case(words[w], extension);
            if (++in_bucket <= 2) {
                Seen& seen = in_bucket == 1 ? first : second;
                seen.key = words[w];
                lowercase_in_place(seen.key);
                seen.type = words[0];
                seen.equal = equal;
            }
            if (equal) last_equal = std::string(words[0]);
        }
    });
    if (in_bucket == 0) return std::nullopt;
    const Seen& head = in_bucket == 1 || key_less(first.key, second.key) ? first : second;
    if (head.equal) return head.type;
    return last_equal;
}

// The type of the extension entry equal to `extension` (ignoring case), if
// there is one.
std::optional<std::string_view> extension_type(std::string_view extension) {
    MimeTable& table = mime_table;
    if (!table.extensions_made) {
        if (!table.scanned) {
            table.scanned = true;
            table.scanned_extension = extension;
            table.scanned_type = scan_extension_type(extension);
        }
        if (equals_ignoring_case(table.scanned_extension, extension)) {
            if (!table.scanned_type) return std::nullopt;
            return std::string_view(*table.scanned_type);
        }
    }
    for (const MimeEntry& entry : mime_bucket(mime_bucket_of(extension)))
        if (equals_ignoring_case(entry.key, extension)) return entry.value;
    return std::nullopt;
}

}  // namespace

void init_mime() {
    // The file of an earlier reading whose entries were never needed.
    close_types_file();
    mime_table = MimeTable{};
    open_types_file();
}

void close_types_file() {
    if (mime_table.source >= 0) close_handle(mime_table.source);
    mime_table.source = -1;
}

void open_types_file() {
    close_types_file();
    const std::string& path = server_settings.types_config_path;
    int fd = open_file_with_fallback(path);
    if (fd < 0) {
        int error = last_error();
        report_open_failure(standard_error, {"quillsrv: could not open mime types file ", path, "\n"}, error);
    }
    mime_table.source = fd;
    mime_table.extensions_made = false;
}

void add_type(std::string_view name_or_extension, std::string_view type, ResponseStream&) {
    mime_table.type_rules.push_back({keep_mime_text(name_or_extension), keep_mime_text(type)});
}

void add_encoding(std::string_view extension, std::string_view encoding, ResponseStream&) {
    mime_table.encoding_rules.push_back({keep_mime_text(extension), keep_mime_text(encoding)});
}

namespace {

// The newest encoding rule whose key is exactly `extension`, or none.
const MimeEntry* find_encoding(std::string_view extension) {
    const std::vector<MimeEntry>& rules = mime_table.encoding_rules;
    for (auto rule = rules.rbegin(); rule != rules.rend(); ++rule)
        if (rule->key == extension) return &*rule;
    return nullptr;
}

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
    return suffix.size() <= text.size() && equals_ignoring_case(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace

void find_file_type(std::string_view file_name, bool record) {
    // The whole name counts, directory part included; the work text only
    // ever gets shorter, so a view of the name serves as the buffer.
    std::string_view work = file_name;

    // Encodings, outermost first: 'a.gz.Z' is compressed, then gzipped.
    for (int dot = last_index_of(work, '.'); dot >= 0; dot = last_index_of(work, '.')) {
        const MimeEntry* rule = find_encoding(work.substr(static_cast<std::size_t>(dot) + 1));
        if (rule == nullptr) break;
        work = work.substr(0, static_cast<std::size_t>(dot));
        if (record) {
            if (!request.content_encoding.empty()) request.content_encoding += ", ";
            request.content_encoding += rule->value;
        }
    }

    const std::vector<MimeEntry>& rules = mime_table.type_rules;
    for (auto rule = rules.rbegin(); rule != rules.rend(); ++rule) {
        if (ends_with_ignoring_case(work, rule->key)) {
            request.content_type = rule->value;
            return;
        }
    }

    int dot = last_index_of(work, '.');
    if (dot >= 0) {
        std::string_view extension = work.substr(static_cast<std::size_t>(dot) + 1);
        if (std::optional<std::string_view> type = extension_type(extension)) {
            request.content_type = *type;
            return;
        }
    }
    request.content_type = resource_settings.default_type;
}

}  // namespace quillsrv
