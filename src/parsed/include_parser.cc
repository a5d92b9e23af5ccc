// The scanner of parsed documents.
#include "parsed/include_parser.h"

#include "parsed/parsed_document.h"
#include "request/request_state.h"
#include "util/strings.h"

namespace quillsrv {

namespace {

// Plain text is handed to the response in runs of this size rather than
// character by character; what reaches the client is the same.
constexpr std::size_t text_run_size = 4096;

// Closes the input at its end, so that later reads see the end at once.
int input_ended(InputFile& in) {
    if (in.fd >= 0) close_input(in);
    in.fd = -1;
    in.ended = true;
    return 1;
}

bool is_space(int c) { return c >= 0 && is_white_space(static_cast<char>(c)); }

// The next byte of `in` that is not white space, or -1 at the end.
int read_past_spaces(InputFile& in) {
    int c;
    do {
        c = read_byte(in);
    } while (is_space(c));
    return c;
}

// Appends to `text` the bytes from `c` (already read) up to `stop`, which is
// read but not kept; a backslash keeps the byte after it whatever it is.
// Every kept byte counts in `used`. False at the end of the input (which is
// then closed) or once `used` passes directive_param_limit.
bool read_escaped_text(InputFile& in, int c, char stop, std::string& text, std::size_t& used) {
    for (;;) {
        if (c == -1) break;
        if (c == stop) return true;
        if (c == '\\') {
            c = read_byte(in);
            if (c == -1) break;
        }
        if (++used > directive_param_limit) return false;
        text.push_back(static_cast<char>(c));
        c = read_byte(in);
    }
    input_ended(in);
    return false;
}

}  // namespace

void write_document_text(ResponseStream& out, std::string_view text) {
    if (text.empty()) return;
    // Each write has the whole time-out, as each block of a copy has.
    arm_document_alarm();
    stream_write(out, text);
    if (request.bytes_sent != -1) request.bytes_sent += static_cast<long long>(text.size());
}

int copy_until_marker(InputFile& in, std::string_view marker, ResponseStream* out) {
    std::string run;
    std::size_t matched = 0;
    for (;;) {
        const int c = read_byte(in);
        if (c == -1) {
            if (out != nullptr) write_document_text(*out, run);
            return input_ended(in);
        }
        const char ch = static_cast<char>(c);
        if (ch == marker[matched]) {
            if (++matched == marker.size()) {
                if (out != nullptr) write_document_text(*out, run);
                return 0;
            }
            continue;
        }
        // The breaking character is not tried as the start of a new match.
        if (out != nullptr) {
            run.append(marker.substr(0, matched));
            run.push_back(ch);
            if (run.size() >= text_run_size) {
                write_document_text(*out, run);
                run.clear();
            }
        }
        matched = 0;
    }
}

int read_directive_name(InputFile& in, std::string& name) {
    name.clear();
    int c = read_past_spaces(in);
    if (c == -1) return input_ended(in);
    for (;;) {
        if (name.size() < directive_name_limit) name.push_back(static_cast<char>(c));
        c = read_byte(in);
        if (c == -1) return input_ended(in);
        if (is_space(c)) return 0;
    }
}

int read_directive_param(InputFile& in, std::string& name, std::string& value) {
    name.clear();
    value.clear();
    int c = read_past_spaces(in);
    if (c == -1) return input_ended(in);

    // "-->" ends the directive; dashes that do not lead to it are dropped
    // and the character after them starts the name.
    if (c == '-') {
        c = read_byte(in);
        if (c == '-') {
            c = read_byte(in);
            if (c == '>') {
                name = "done";
                return 0;
            }
        }
    }

    std::size_t used = 0;
    if (!read_escaped_text(in, c, '=', name, used)) return 1;
    if (++used > directive_param_limit) return 1;

    c = read_byte(in);
    if (c == -1) return input_ended(in);
    if (c != '"') return 1;
    if (!read_escaped_text(in, read_byte(in), '"', value, used)) return 1;
    if (++used > directive_param_limit) return 1;
    return 0;
}

}  // namespace quillsrv
