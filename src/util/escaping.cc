// Percent, shell and HTML escaping of texts.
#include "util/escaping.h"

namespace quillsrv {

namespace {

constexpr std::string_view shell_special = "&;`'\"|*?~<>^()[]{}$\\";
constexpr std::string_view url_special = "% ?+&";
constexpr std::string_view name_special = ":% ?+&";
constexpr char lower_hex_digits[] = "0123456789abcdef";

void append_percent_code(std::string& out, char c) {
    unsigned char byte = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(lower_hex_digits[byte >> 4]);
    out.push_back(lower_hex_digits[byte & 0x0F]);
}

// Bytes no URL the server writes carries raw: control bytes would break
// the header line, "#" would start a fragment, and bytes from 0x80 would
// be read back in whatever encoding the client guesses.
bool unsafe_in_url(char c) {
    unsigned char byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte >= 0x7F || c == '#';
}

void percent_encode_set(std::string& text, std::string_view set) {
    std::string copy;
    copy.swap(text);
    for (char c : copy) {
        if (unsafe_in_url(c) || set.find(c) != std::string_view::npos) {
            append_percent_code(text, c);
        } else {
            text.push_back(c);
        }
    }
}

// The value of one digit: its distance from '0' below 'A' (by signed byte
// value), else its upper-case form less 55; nothing is rejected.
int hex_digit_value(char c) {
    signed char value = static_cast<signed char>(c);
    return value < 'A' ? value - 0x30 : (value & ~0x20) - 55;
}

}  // namespace

unsigned char hex_pair_value(char first, char second) {
    return static_cast<unsigned char>((16 * hex_digit_value(first) + hex_digit_value(second)) & 0xFF);
}

void percent_decode_in_place(std::string& text) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            c = static_cast<char>(hex_pair_value(text[i + 1], text[i + 2]));
            i += 2;
            if (c == '\0') break;
        }
        text[out++] = c;
    }
    text.resize(out);
}

void shell_escape_in_place(std::string& text) {
    std::string copy;
    copy.swap(text);
    for (char c : copy) {
        if (shell_special.find(c) != std::string_view::npos) text.push_back('\\');
        text.push_back(c);
    }
}

void percent_encode_in_place(std::string& text) { percent_encode_set(text, url_special); }

void percent_encode_name_in_place(std::string& text) { percent_encode_set(text, name_special); }

void percent_encode_unsafe_in_place(std::string& text) {
    bool any = false;
    for (char c : text) any = any || unsafe_in_url(c);
    if (any) percent_encode_set(text, {});
}

void encode_control_characters(std::string& text) {
    bool any = false;
    for (char c : text) any = any || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    if (!any) return;
    std::string copy;
    copy.swap(text);
    for (char c : copy) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            append_percent_code(text, c);
        } else {
            text.push_back(c);
        }
    }
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace quillsrv
