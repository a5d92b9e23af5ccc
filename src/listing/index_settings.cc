// The listing settings and their lookups by directory, name, type and
// encoding.
#include "listing/index_settings.h"

#include <algorithm>

#include "config/mime_types.h"
#include "request/request_state.h"
#include "util/paths.h"
#include "util/strings.h"

namespace quillsrv {

// Turns listing directives into items held in one global settings object and answers which item
// applies to a path. The parse functions split a directive's words and hand them to the register
// functions, which build items through new_item and push them to the front of a list. Lookups walk
// a list from the front and mostly stop at the first match, so a later registration overrides an
// earlier one even if its directory pattern is broader. The items hold views into the shared text
// blocks, so items and texts must live and die together.
IndexSettings index_settings;

namespace {

// How the configuration writes a subdirectory's pattern.
constexpr std::string_view directory_keyword = "**DIRECTORY**";

std::string_view stored_pattern(int kind, std::string_view pattern) {
    // Lookups ask for directory_icon_name, so the keyword has to be stored under that name to be
    // found. Other kinds keep the keyword as written.
    if (kind == match_by_name && pattern == directory_keyword) return directory_icon_name;
    return pattern;
}

std::forward_list<IndexItem>& list_of(IndexList list) {
    switch (list) {
        case IndexList::icons: return index_settings.icons;
        case IndexList::alt_texts: return index_settings.alt_texts;
        case IndexList::descriptions: return index_settings.descriptions;
        case IndexList::ignore: return index_settings.ignore;
        case IndexList::headers: return index_settings.headers;
        case IndexList::readmes: return index_settings.readmes;
        // Leaves the switch so that the options list is also the fallback for a value no case
        // handles.
        case IndexList::options: break;
    }
    return index_settings.options;
}

// The option words of IndexOptions and their bits.
struct OptionWord {
    std::string_view word;
    int bit;
};
constexpr OptionWord option_words[] = {
    {"FancyIndexing", index_fancy},
    {"IconsAreLinks", index_icons_are_links},
    {"ScanHTMLTitles", index_scan_titles},
    {"SuppressLastModified", index_suppress_last_modified},
    {"SuppressSize", index_suppress_size},
    {"SuppressDescription", index_suppress_description},
};

// Whether a kind-1 or kind-2 item applies to the file `path`. The MIME
// lookup runs afresh for every such item: its result stays in the request.
bool applies_by_type(const IndexItem& item, std::string_view path) {
    // Starts from empty so that an encoding left by an earlier lookup cannot decide the tests
    // below.
    request.content_encoding.clear();
    find_file_type(path, true);
    // A type item applies only to a file without an encoding; an encoded file is left to the
    // encoding items. Both tests dereference entry_pattern, so the caller must have checked that
    // it is present.
    if (item.item_kind == match_by_type)
        return request.content_encoding.empty() &&
               wildcard_match(request.content_type, *item.entry_pattern) == 0;
    return !request.content_encoding.empty() &&
           wildcard_match(request.content_encoding, *item.entry_pattern) == 0;
}

}  // namespace

// The text blocks go together with the lists, so pointers and views obtained from earlier lookups
// must not be used afterwards.
void clear_index_settings() { index_settings = IndexSettings{}; }

IndexItem new_item(int kind, std::optional<std::string_view> pattern, std::string_view directory,
                   std::optional<std::string_view> text) {
    TextBlocks& texts = index_settings.texts;
    IndexItem item;
    item.item_kind = kind;
    if (text) item.item_text = keep_text(texts, *text);
    if (pattern) {
        // Names are matched against full paths, so a plain ".gif" (4 characters) takes 5 and
        // becomes "*.gif". Type and encoding patterns are stored unchanged.
        const bool starred = kind == match_by_name && !has_wildcards(*pattern);
        const std::size_t size = pattern->size() + (starred ? 1 : 0);
        char* entry_pattern = text_space(texts, size);
        if (starred) *entry_pattern = '*';
        std::copy(pattern->begin(), pattern->end(), entry_pattern + (starred ? 1 : 0));
        item.entry_pattern = std::string_view(entry_pattern, size);
    }
    char* dir_pattern = text_space(texts, directory.size() + 1);
    std::copy(directory.begin(), directory.end(), dir_pattern);
    dir_pattern[directory.size()] = '*';
    item.dir_pattern = std::string_view(dir_pattern, directory.size() + 1);
    return item;
}

// Allocation failures reach the process-wide new-handler, which answers with
// the out-of-memory page; the stream parameters are kept for the callers.
void register_icon(int kind, std::string_view icon, std::string_view pattern,
                   std::string_view directory, ResponseStream& out) {
    std::string_view rest = icon;
    // For "(IMG,/icons/image.gif)", take_word yields "(IMG" and leaves "/icons/image.gif)";
    // dropping one character from each gives "IMG" and "/icons/image.gif".
    if (!rest.empty() && rest.front() == '(') {
        // "(ALT,/icon)": the text before the comma is the alternative text,
        // the rest without its last character the icon.
        std::string_view alt = take_word(rest, ',');
        alt.remove_prefix(1);
        register_alt_text(kind, alt, pattern, directory, out);
        // The check matters when nothing follows the comma, since remove_suffix on an empty view
        // is undefined.
        if (!rest.empty()) rest.remove_suffix(1);
    }
    index_settings.icons.push_front(new_item(kind, stored_pattern(kind, pattern), directory, rest));
}

void register_alt_text(int kind, std::string_view text, std::string_view pattern,
                       std::string_view directory, ResponseStream&) {
    index_settings.alt_texts.push_front(new_item(kind, stored_pattern(kind, pattern), directory, text));
}

void register_description(int kind, std::string_view text, std::string_view pattern,
                          std::string_view directory, ResponseStream&) {
    index_settings.descriptions.push_front(new_item(kind, pattern, directory, text));
}

void register_ignore_pattern(std::string_view pattern, std::string_view directory, ResponseStream&) {
    index_settings.ignore.push_front(new_item(match_by_name, pattern, directory, std::nullopt));
}

void register_header_file(std::string_view name, std::string_view directory, ResponseStream&) {
    index_settings.headers.push_front(new_item(match_by_name, std::nullopt, directory, name));
}

void register_readme_file(std::string_view name, std::string_view directory, ResponseStream&) {
    index_settings.readmes.push_front(new_item(match_by_name, std::nullopt, directory, name));
}

void register_index_flags(int bits, std::string_view directory, ResponseStream&) {
    IndexItem item = new_item(match_by_name, std::nullopt, directory, std::nullopt);
    // The bits replace the matching kind, which has no use here because the item carries no entry
    // pattern. index_flags_for reads them back from this field.
    item.item_kind = bits;
    index_settings.options.push_front(std::move(item));
}

// Accepts: word { word }, each one of option_words or "None"; other words
// are ignored.
void parse_index_option_words(std::string_view text, std::string_view directory, ResponseStream& out) {
    // "FancyIndexing None IconsAreLinks" goes from 0x01 to 0 to 0x02.
    int bits = 0;
    while (!text.empty()) {
        std::string_view word = take_config_word(text);
        if (equals_ignoring_case(word, "None")) {
            bits = 0;
            continue;
        }
        for (const OptionWord& option : option_words)
            if (equals_ignoring_case(word, option.word)) bits |= option.bit;
    }
    // Registers even when the bits are 0. Such an item still matches its directory and so hides
    // options registered earlier.
    register_index_flags(bits, directory, out);
}

// The first word is reused for each name after it, so "/icons/a.gif .gif .jpg" makes two items. An
// icon in the "(ALT,/icon)" form registers its alternative text again with each name.
void parse_icon_words(int kind, std::string_view text, std::string_view directory, ResponseStream& out) {
    std::string_view icon = take_config_word(text);
    while (!text.empty()) register_icon(kind, icon, take_config_word(text), directory, out);
}

void parse_alt_words(int kind, std::string_view text, std::string_view directory, ResponseStream& out) {
    std::string_view alt = take_config_word(text);
    while (!text.empty()) register_alt_text(kind, alt, take_config_word(text), directory, out);
}

void parse_ignore_words(std::string_view text, std::string_view directory, ResponseStream& out) {
    while (!text.empty()) register_ignore_pattern(take_config_word(text), directory, out);
}

bool parse_description_words(std::string_view text, std::string_view directory, ResponseStream& out) {
    if (first_index_of(text, '"') < 0) return false;
    // Drops everything up to and including the opening quote, so that the next call returns the
    // quoted text and leaves the name behind it.
    take_word(text, '"');
    std::string_view description = take_word(text, '"');
    std::string_view name = take_config_word(text);
    register_description(match_by_name, description, name, directory, out);
    return true;
}

const std::string_view* find_index_text(IndexList list, std::string_view path, bool names_only) {
    // A name with "^" is no path and could not match a directory pattern, so the directory test is
    // skipped and the item's directory plays no part.
    const bool special_name = !path.empty() && path.front() == '^';
    for (const IndexItem& item : list_of(list)) {
        if (!special_name && path_matches_pattern(path, item.dir_pattern) != 0) continue;
        // An item without an entry pattern, such as a header or readme, applies to whatever its
        // directory pattern covers. The nullptr for a matching item without text looks the same to
        // the caller as no match.
        if (!item.entry_pattern) return item.item_text ? &*item.item_text : nullptr;
        if (item.item_kind == match_by_name) {
            if (path_matches_pattern(path, *item.entry_pattern) == 0)
                return item.item_text ? &*item.item_text : nullptr;
            continue;
        }
        // Skipping before applies_by_type also leaves the request's content type and encoding
        // untouched.
        if (names_only) continue;
        if (applies_by_type(item, path)) return item.item_text ? &*item.item_text : nullptr;
    }
    return nullptr;
}

std::optional<std::string> lookup_index_item(IndexList list, std::string_view path, bool names_only) {
    const std::string_view* text = find_index_text(list, path, names_only);
    if (text == nullptr) return std::nullopt;
    // The copy stays valid even after clear_index_settings, unlike the pointer it is made from.
    return std::string(*text);
}

bool entry_is_ignored(std::string_view path) {
    for (const IndexItem& item : index_settings.ignore) {
        // Both patterns must match the same full path. Order is irrelevant here, as one matching
        // item is enough.
        if (item.entry_pattern && path_matches_pattern(path, item.dir_pattern) == 0 &&
            path_matches_pattern(path, *item.entry_pattern) == 0)
            return true;
    }
    return false;
}

int index_flags_for(std::string_view path) {
    // Only the newest matching item counts; bits from several matching items are not combined.
    for (const IndexItem& item : index_settings.options)
        if (path_matches_pattern(path, item.dir_pattern) == 0) return item.item_kind;
    return 0;
}

}  // namespace quillsrv
