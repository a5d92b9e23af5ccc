// The MIME table and the lookup of a file name's content type and encodings.
#include "config/mime_types.h"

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

void insert_extension(MimeEntry entry) {
    std::vector<MimeEntry>& bucket = mime_table.buckets[mime_bucket_of(entry.key)];
    if (bucket.size() == 1 && bucket.front().key >= entry.key) {
        bucket.insert(bucket.begin(), std::move(entry));
        return;
    }
    // Past the first entry, which stays first once the bucket has grown.
    auto place = bucket.begin();
    if (place != bucket.end()) ++place;
    while (place != bucket.end() && place->key < entry.key) ++place;
    bucket.insert(place, std::move(entry));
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

    std::string line;
    line.reserve(config_line_size);
    while (!read_config_line(line, config_line_size, in)) {
        if (is_skipped_line(line)) continue;
        std::string_view rest = line;
        std::string_view type = take_config_word(rest);
        while (!rest.empty()) {
            MimeEntry entry{std::string(take_config_word(rest)), std::string(type)};
            lowercase_in_place(entry.key);
            insert_extension(std::move(entry));
        }
    }
    close_input(in);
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
