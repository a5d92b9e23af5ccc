// Directory listings: the plain bulleted list and the table with icons,
// times, sizes and descriptions, with header and readme files.
#include "listing/directory_listing.h"

#include <algorithm>
#include <charconv>

#include "access/access_check.h"
#include "access/symlinks.h"
#include "cgi/relay_stream.h"
#include "config/mime_types.h"
#include "config/resource_config.h"
#include "config/server_config.h"
#include "listing/index_settings.h"
#include "listing/listing_format.h"
#include "request/error_pages.h"
#include "request/logs.h"
#include "request/name_translation.h"
#include "request/request_state.h"
#include "server/alarm.h"
#include "server/platform.h"
#include "server/timeouts.h"
#include "util/escaping.h"
#include "util/paths.h"
#include "util/time_format.h"

namespace quillsrv {

namespace {

// How much of an HTML document is searched for its title.
constexpr std::size_t title_scan_size = 255;
// Block size of the copy of a plain-text header or readme file.
constexpr std::size_t copy_block_size = 8192;
// The room for a description and what each suppressed column adds to it.
constexpr std::size_t description_width = 23;
constexpr std::size_t modified_column_width = 17;
constexpr std::size_t size_column_width = 7;

// The label of the link to the parent directory.
constexpr std::string_view parent_label = "Parent Directory";

// The alternative text of a subdirectory that has none of its own.
const std::string_view* directory_alt_text() {
    static constexpr std::string_view text = "DIR";
    return &text;
}

// Body text: written and counted in bytes_sent.
void emit(ResponseStream& out, std::string_view text) {
    stream_write(out, text);
    request.bytes_sent += static_cast<long long>(text.size());
}

bool is_parent_entry(const DirEntry& entry) {
    return entry.entry_name == ".." || entry.entry_name == "../";
}

// The link of the parent directory: '/a/b/' gives '/a', '/a/' gives '/'.
std::string parent_link(std::string_view url) {
    std::string link = join_path(url, "..");
    remove_parent_segments(link);
    if (link.empty()) link = "/";
    percent_encode_name_in_place(link);
    return link;
}

// Writes `text` HTML-escaped, counting what goes out.
void emit_escaped(ResponseStream& out, std::string_view text) { emit(out, html_escape(text)); }

// One entry's anchor, and its label with "</A>" padded to the visible name
// column. The name is cut before it is escaped, so an entity is never split.
void build_anchor_and_label(const DirEntry& entry, std::string_view url, std::string& anchor,
                            std::string& label, std::size_t& visible) {
    if (is_parent_entry(entry)) {
        anchor = "<A HREF=\"" + html_escape(parent_link(url)) + "\">";
        label = std::string(parent_label) + "</A>";
        visible = parent_label.size();
        return;
    }
    std::string link = entry.entry_name;
    percent_encode_name_in_place(link);
    link = html_escape(link);
    anchor = "<A NAME=\"" + link + "\" HREF=\"" + link + "\">";
    std::string_view name = entry.entry_name;
    if (name.size() > shown_name_length) {
        label = html_escape(name.substr(0, shown_name_length)) + ">";
        visible = shown_name_length + 1;
    } else {
        label = html_escape(name);
        visible = name.size();
    }
    label += "</A>";
}

void write_table_row(const DirEntry& entry, std::string_view url, int flags, ResponseStream& out) {
    std::string anchor, label;
    std::size_t visible = 0;
    build_anchor_and_label(entry, url, anchor, label, visible);
    const bool icons_are_links = (flags & index_icons_are_links) != 0;
    if (icons_are_links) emit(out, anchor);
    const std::string& default_icon = resource_settings.default_icon;
    if (entry.icon != nullptr || !default_icon.empty()) {
        std::string image = "<IMG SRC=\"";
        image += entry.icon != nullptr ? *entry.icon : std::string_view(default_icon);
        image += "\" ALT=\"[";
        image += entry.alt_text != nullptr ? *entry.alt_text : std::string_view("   ");
        image += "]\">";
        emit(out, image);
    }
    if (icons_are_links) emit(out, "</A>");
    emit(out, " ");
    emit(out, anchor);
    emit(out, label);
    if (visible < name_column_width) emit(out, std::string(name_column_width - visible, ' '));
    if ((flags & index_suppress_last_modified) == 0) {
        if (entry.modified == -1)
            emit(out, no_modified_time);
        else
            emit(out, format_time(entry.modified, modified_pattern, false));
    }
    if ((flags & index_suppress_size) == 0) {
        write_size_column(entry.size, out);
        emit(out, "  ");
    }
    if ((flags & index_suppress_description) == 0 && entry.description) {
        // The operator's own text or the document's title: its markup is
        // kept, and the clipping counts tags as taking no room.
        std::string description = *entry.description;
        clip_description(description, flags);
        emit(out, description);
    }
}

void write_plain_row(const DirEntry& entry, std::string_view url, ResponseStream& out) {
    std::string anchor, label;
    std::size_t visible = 0;
    build_anchor_and_label(entry, url, anchor, label, visible);
    emit(out, "<LI> ");
    emit(out, anchor);
    emit(out, " ");
    emit(out, label);
}

// Copies a plain-text file HTML-escaped, each block bounded by the time-out
// as the block copy of documents is.
void copy_escaped(int fd, ResponseStream& out) {
    request.send_timeout_hook = nullptr;
    set_alarm_handler(send_timed_out);
    std::string block(copy_block_size, '\0');
    for (;;) {
        set_alarm(server_settings.timeout);
        long count = read_handle(fd, block.data(), block.size());
        if (count <= 0) break;
        emit_escaped(out, std::string_view(block.data(), static_cast<std::size_t>(count)));
    }
    set_alarm(0);
    stream_flush(out);
}

}  // namespace

void write_size_column(long long size, ResponseStream& out) {
    std::string text;
    if (size == -1) {
        text = "    -";
    } else {
        const auto bytes = static_cast<unsigned long long>(size);
        unsigned long long amount = 0;
        char unit = 'K';
        if (bytes == 0)
            amount = 0;
        else if (bytes < 1024)
            amount = 1;
        else if (bytes < 1048576)
            amount = bytes / 1024;
        else {
            amount = bytes / 1048576;
            unit = 'M';
        }
        char digits[24];
        auto result = std::to_chars(digits, digits + sizeof digits, amount);
        std::string_view number(digits, static_cast<std::size_t>(result.ptr - digits));
        if (number.size() < 4) text.assign(4 - number.size(), ' ');
        text += number;
        text += unit;
    }
    stream_write(out, text);
    if (request.bytes_sent != -1) request.bytes_sent += static_cast<long long>(text.size());
}

bool clip_description(std::string& text, int flags) {
    std::size_t width = description_width;
    if ((flags & index_suppress_last_modified) != 0) width += modified_column_width;
    if ((flags & index_suppress_size) != 0) width += size_column_width;
    const std::size_t last_open = text.rfind('<');
    if (last_open != std::string::npos && text.find('>', last_open) == std::string::npos) return false;
    std::size_t counted = 0;
    std::size_t i = 0;
    while (i < text.size() && counted < width) {
        if (text[i] == '<')
            i = text.find('>', i) + 1;
        else {
            ++counted;
            ++i;
        }
    }
    if (i == text.size()) return false;
    text.resize(i + 1);
    text[i] = '>';
    return true;
}

bool compare_entry_names(const DirEntry& a, const DirEntry& b) { return a.entry_name < b.entry_name; }

std::optional<std::string> html_title_of(std::string_view path) {
    request.content_encoding.clear();
    find_file_type(path, true);
    if (request.content_type != "text/html" || !request.content_encoding.empty()) {
        request.content_encoding.clear();
        return std::nullopt;
    }
    // Only a regular file is opened: a named pipe would hold the listing.
    FileStatus status;
    if (stat_with_fallback(path, status) == -1 || !status.is_regular) return std::nullopt;
    int fd = open_file_with_fallback(std::string(path));
    if (fd == -1) return std::nullopt;
    std::string head(title_scan_size, '\0');
    std::size_t filled = 0;
    while (filled < head.size()) {
        long count = read_handle(fd, head.data() + filled, head.size() - filled);
        if (count <= 0) break;
        filled += static_cast<std::size_t>(count);
    }
    close_handle(fd);
    head.resize(filled);
    // The bytes read are one text: a zero byte ends it.
    if (std::size_t zero = head.find('\0'); zero != std::string::npos) head.resize(zero);
    constexpr std::string_view title_tag = "<TITLE>";
    std::size_t start = head.find(title_tag);
    if (start == std::string::npos) return std::nullopt;
    start += title_tag.size();
    std::size_t end = head.find('<', start);
    std::string title = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    for (char& c : title)
        if (c == '\r' || c == '\n') c = ' ';
    return title;
}

std::optional<DirEntry> make_dir_entry(std::string_view directory, std::string_view name, int flags) {
    // The access file is never served, so it is not offered either.
    if (name == "." || name == resource_settings.access_file_name) return std::nullopt;
    const std::string full_path = join_path(directory, name);
    if (entry_is_ignored(full_path)) return std::nullopt;
    DirEntry entry;
    if ((flags & index_fancy) == 0) {
        entry.entry_name = name;
        return entry;
    }
    FileStatus status;
    if (stat_with_fallback(full_path, status) == -1) {
        entry.entry_name = name;
    } else {
        entry.modified = status.modified;
        if (status.is_directory) {
            entry.icon = find_index_text(IndexList::icons, full_path, true);
            if (entry.icon == nullptr) entry.icon = find_index_text(IndexList::icons, directory_icon_name, true);
            entry.alt_text = find_index_text(IndexList::alt_texts, full_path, true);
            if (entry.alt_text == nullptr) entry.alt_text = directory_alt_text();
            entry.entry_name = copy_with_trailing_slash(name);
        } else {
            entry.icon = find_index_text(IndexList::icons, full_path, false);
            entry.alt_text = find_index_text(IndexList::alt_texts, full_path, false);
            entry.size = status.size;
            entry.entry_name = name;
        }
    }
    entry.description = lookup_index_item(IndexList::descriptions, full_path, false);
    if (!entry.description && (flags & index_scan_titles) != 0) entry.description = html_title_of(full_path);
    return entry;
}

void write_listing_body(const std::vector<DirEntry>& entries, std::string_view url, int flags,
                        ResponseStream& out) {
    if (url.empty()) url = "/";
    stream_flush(out);
    const bool fancy = (flags & index_fancy) != 0;
    if (fancy) {
        emit(out, "<PRE>");
        if (const std::string_view* blank = find_index_text(IndexList::icons, blank_icon_name, true))
            emit(out, std::string("<IMG SRC=\"").append(*blank).append("\" ALT=\"     \"> "));
        emit(out, name_heading);
        if ((flags & index_suppress_last_modified) == 0) emit(out, modified_heading);
        if ((flags & index_suppress_size) == 0) emit(out, size_heading);
        if ((flags & index_suppress_description) == 0) emit(out, description_heading);
        emit(out, "\n<HR>\n");
    } else {
        emit(out, "<UL>");
    }
    for (const DirEntry& entry : entries) {
        if (fancy)
            write_table_row(entry, url, flags, out);
        else
            write_plain_row(entry, url, out);
        emit(out, "\n");
    }
    emit(out, fancy ? "</PRE>" : "</UL>");
}

// Would a request for the header or readme file be admitted and show it:
// the access rules, the symbolic-link options of its directory, and a type
// other than the script type?
bool listing_file_admitted(const std::string& file, const FileStatus& status, ResponseStream& out) {
    bool allowed = false;
    unsigned char options = 0;
    // The evaluation starts afresh; the listing's log line keeps its user.
    const std::string user = request.auth_user;
    evaluate_access(file, status, method_get, allowed, options, out);
    request.auth_user = user;
    if (!allowed || !symlinks_permitted(file, translation_base, options)) return false;
    // A request for a script runs it: its source is never shown. The
    // listing's header has been sent, so the type serves this test only.
    const std::string type = request.content_type;
    find_file_type(file, false);
    const bool script = request.content_type == cgi_type;
    request.content_type = type;
    return !script;
}

bool include_listing_file(std::string_view directory, std::string_view name, bool rule,
                          ResponseStream& out) {
    // A file of the listed directory itself: 'HeaderName ../../etc/passwd' in
    // an author's access file names nothing.
    if (name.find('/') != std::string_view::npos) return false;
    std::string file = join_path(directory, name);
    const std::size_t plain_length = file.size();
    file += ".html";
    FileStatus status;
    bool plain_text = false;
    if (stat_with_fallback(file, status) == -1) {
        file.resize(plain_length);
        if (stat_with_fallback(file, status) == -1) return false;
        plain_text = true;
    }
    if (status.is_regular && !listing_file_admitted(file, status, out)) return false;
    if (rule) emit(out, "<HR>\n");
    if (plain_text) emit(out, "<PRE>\n");
    // Anything but a regular file is skipped like one that cannot be opened:
    // a named pipe would wait for a writer, a device could send for ever.
    if (!status.is_regular) return false;
    int fd = open_file_with_fallback(file);
    if (fd == -1) return false;
    if (plain_text)
        copy_escaped(fd, out);
    else
        relay_stream(fd, out, nullptr);
    close_handle(fd);
    if (plain_text) emit(out, "</PRE>\n");
    return true;
}

void index_directory(const std::string& path, ResponseStream& out) {
    std::string url = copy_with_trailing_slash(path);
    file_path_to_url(url);
    std::vector<std::string> names;
    if (!open_dir_with_fallback(path, names)) send_error_page(403, url, out);

    // A listing is generated: whatever the request said about a body or an
    // encoding does not describe it.
    request.content_type = "text/html";
    request.content_length = -1;
    request.content_encoding.clear();
    request.status = 200;
    if (!request.simple_request) send_document_headers(out);
    if (request.header_only) {
        write_access_log();
        return;
    }

    request.bytes_sent = 0;
    const int flags = index_flags_for(path);
    const std::string shown_url = html_escape(url);
    emit(out, "<HEAD><TITLE>Index of " + shown_url + "</TITLE></HEAD><BODY>\n");
    const std::string_view* header = find_index_text(IndexList::headers, path, false);
    if (header == nullptr || !include_listing_file(path, *header, false, out))
        emit(out, "<H1>Index of " + shown_url + "</H1>\n");

    std::vector<DirEntry> entries;
    entries.reserve(names.size());
    for (const std::string& name : names) {
        std::optional<DirEntry> entry = make_dir_entry(path, name, flags);
        if (entry) entries.push_back(std::move(*entry));
    }
    names = {};
    std::sort(entries.begin(), entries.end(), compare_entry_names);
    write_listing_body(entries, url, flags, out);
    entries = {};

    if ((flags & index_fancy) != 0) {
        const std::string_view* readme = find_index_text(IndexList::readmes, path, false);
        if (readme != nullptr)
            include_listing_file(path, *readme, true, out);
        else
            emit(out, "</UL>");
    }
    emit(out, "</BODY>");
    write_access_log();
}

}  // namespace quillsrv
