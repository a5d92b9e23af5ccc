// The MIME table and the lookup of a file name's content type and encodings.
#include "config/mime_types.h"

#include <cstdint>
#include <utility>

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

std::size_t mime_bucket_of(std::string_view extension) {
    if (extension.empty() || !is_letter(extension.front())) return other_bucket;
    return static_cast<std::size_t>(ascii_lower(extension.front()) - 'a');
}

namespace {

// Where a new key goes among the `size` keys of a bucket (`key_at(i)` gives
// each): in front of the first key that is not smaller, except that a
// bucket of two or more entries keeps its first entry first.
template <class KeyAt>
std::size_t insertion_index(std::size_t size, const KeyAt& key_at, std::string_view key) {
    if (size == 1 && key_at(0) >= key) return 0;
    std::size_t i = size == 0 ? 0 : 1;
    while (i < size && key_at(i) < key) ++i;
    return i;
}

}  // namespace

void insert_extension(MimeEntry entry) {
    std::vector<MimeEntry>& bucket = mime_table.buckets[mime_bucket_of(entry.key)];
    auto key_at = [&](std::size_t i) -> std::string_view { return bucket[i].key; };
    std::size_t at = insertion_index(bucket.size(), key_at, entry.key);
    bucket.insert(bucket.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
}

// The types file, one type and its extensions a line:
//   # comment
//   text/html html htm
//   application/octet-stream          (no extension: adds nothing)
void init_mime() {
    const std::string& path = server_settings.types_config_path;
    int fd = open_file_with_fallback(path);
    if (fd < 0) {
        int error = last_error();
        report_open_failure(standard_error, {"quillsrv: could not open mime types file ", path, "\n"}, error);
    }
    InputFile in;
    attach_input(in, fd);
    mime_table = MimeTable{};

    // Every process reads the file: the entries stay in the order of the
    // file and only their numbers are put in bucket order, so that no entry
    // is moved more than once.
    std::vector<MimeEntry> entries;
    entries.reserve(256);
    std::array<std::vector<std::uint32_t>, mime_bucket_count> order;
    std::string line;
    line.reserve(config_line_size);
    while (!read_config_line(line, config_line_size, in)) {
        if (is_skipped_line(line)) continue;
        std::string_view rest = line;
        std::string_view type = take_config_word(rest);
        while (!rest.empty()) {
            MimeEntry& entry = entries.emplace_back(std::string(take_config_word(rest)), std::string(type));
            lowercase_in_place(entry.key);
            std::vector<std::uint32_t>& numbers = order[mime_bucket_of(entry.key)];
            if (numbers.empty()) numbers.reserve(16);
            auto key_at = [&](std::size_t i) -> std::string_view { return entries[numbers[i]].key; };
            std::size_t at = insertion_index(numbers.size(), key_at, entry.key);
            numbers.insert(numbers.begin() + static_cast<std::ptrdiff_t>(at),
                           static_cast<std::uint32_t>(entries.size() - 1));
        }
    }
    close_input(in);
    for (std::size_t b = 0; b < mime_bucket_count; ++b) {
        mime_table.buckets[b].reserve(order[b].size());
        for (std::uint32_t number : order[b]) mime_table.buckets[b].push_back(std::move(entries[number]));
    }
}

void add_type(std::string_view name_or_extension, std::string_view type, ResponseStream&) {
    mime_table.type_rules.push_back({std::string(name_or_extension), std::string(type)});
}

void add_encoding(std::string_view extension, std::string_view encoding, ResponseStream&) {
    mime_table.encoding_rules.push_back({std::string(extension), std::string(encoding)});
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
        for (const MimeEntry& entry : mime_table.buckets[mime_bucket_of(extension)]) {
            if (equals_ignoring_case(entry.key, extension)) {
                request.content_type = entry.value;
                return;
            }
        }
    }
    request.content_type = resource_settings.default_type;
}

}  // namespace quillsrv
