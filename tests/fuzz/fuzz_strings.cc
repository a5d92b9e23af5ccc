// The string, path, escaping and date routines, with checks of what each
// promises: the integer reader agrees with strtoll, parent-segment removal
// leaves no ".." segment, decoding undoes encoding, escaped texts hold no
// byte they escape, the wildcard match agrees with a plain matcher.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "request/request_headers.h"
#include "util/escaping.h"
#include "util/paths.h"
#include "util/strings.h"
#include "util/time_format.h"

using namespace quillsrv;
using fuzz::check;

namespace {

// The plain matcher the wildcard routine must agree with: "*" any run, "?"
// one character, everything else itself.
bool plain_match(std::string_view text, std::string_view pattern) {
    // row[i] tells whether the pattern read so far matches the first i characters of the text;
    // next is the same for one more pattern character. For the text "ab" and the pattern "a*", row
    // goes from {1,0,0} to {0,1,0} after "a" and to {0,1,1} after "*", so the whole text matches.
    std::vector<bool> row(text.size() + 1, false), next(text.size() + 1);
    row[0] = true;
    for (std::size_t i = 1; i <= text.size(); ++i) row[i] = false;
    for (char p : pattern) {
        std::fill(next.begin(), next.end(), false);
        for (std::size_t i = 0; i <= text.size(); ++i) {
            // A "*" also spreads from the position just before, already set in next during this
            // pass, so i must run upwards.
            if (!row[i] && !(p == '*' && i > 0 && next[i - 1])) continue;
            if (p == '*') {
                next[i] = next[i] || row[i] || (i > 0 && next[i - 1]);
            } else if (row[i] && i < text.size() && (p == '?' || p == text[i])) {
                next[i + 1] = true;
            }
        }
        row.swap(next);
    }
    return row[text.size()];
}

// Compares whole segments between slashes: "a/../b" holds one, "a..b" and "..a" do not. The last
// segment has no slash after it and is still compared before the loop returns.
bool has_parent_segment(std::string_view path) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view segment = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        if (segment == "..") return true;
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

void check_integers(std::string_view text) {
    // strtoll needs a terminating zero, which the input does not have. It also sets what is
    // expected at the limits: "9223372036854775808" has to give 9223372036854775807, the largest
    // long long.
    const std::string terminated(text);
    errno = 0;
    const long long expected = std::strtoll(terminated.c_str(), nullptr, 10);
    check(text_to_integer(text) == expected, "text_to_integer agrees with strtoll", text);
    std::string_view rest = text;
    long long taken = 0;
    if (take_integer(rest, taken)) {
        check(taken == text_to_integer(text), "take_integer gives the text_to_integer value", text);
        check(rest.size() < text.size(), "take_integer takes the digits", text);
    }
}

// The first byte of the input serves as the stop and the rest as the line. For ",ab,cd" the word
// is "ab" and "cd" is left in the line: 2 + 2 and one for the stop make the 5 bytes there were.
// Without a stop in the line nothing is added.
void check_words(std::string_view text) {
    if (text.empty()) return;
    const char stop = text[0];
    std::string_view line = text.substr(1);
    const std::string_view before = line;
    const std::string_view word = take_word(line, stop);
    const bool had_stop = before.find(stop) != std::string_view::npos;
    check(word.find(stop) == std::string_view::npos, "a word holds no stop", text);
    check(word.size() + line.size() + (had_stop ? 1 : 0) == before.size(), "take_word loses nothing", text);

    std::string_view config = text;
    // Ends when a call takes nothing, since the next one would see the same text again; 64 words
    // bound the work on a long input.
    for (int i = 0; i < 64 && !config.empty(); ++i) {
        const std::size_t size = config.size();
        take_config_word(config);
        if (config.size() == size) break;
    }
    check(first_index_of(text, stop) == 0, "first_index_of finds the first byte", text);
    // The stop is the text's own first byte, so it is found at least there and a negative index is
    // a failure.
    const int last = last_index_of(text, stop);
    check(last >= 0 && text[static_cast<std::size_t>(last)] == stop &&
              text.substr(static_cast<std::size_t>(last) + 1).find(stop) == std::string_view::npos,
          "last_index_of finds the last", text);
}

void check_paths(std::string_view text) {
    std::string path(text);
    remove_parent_segments(path);
    check(!has_parent_segment(path), "parent-segment removal leaves no .. segment", text);

    std::string collapsed(text);
    collapse_slashes(collapsed);
    check(collapsed.find("//") == std::string::npos, "no slash run is left", text);
    // With every slash erased from both texts, what remains must be equal: "a//b/" collapses to
    // "a/b/", and both give "ab". A collapse that dropped or moved another byte shows here.
    std::string without(text);
    std::erase(without, '/');
    std::string collapsed_without = collapsed;
    std::erase(collapsed_without, '/');
    check(without == collapsed_without, "collapsing keeps every other byte", text);

    check(count_slashes(text) == std::count(text.begin(), text.end(), '/'), "count_slashes counts", text);
    for (int n = 1; n <= 3; ++n) {
        const std::string up = path_up_to_slash(text, n);
        check(text.starts_with(up), "path_up_to_slash gives a prefix", text);
    }
    const std::size_t cut = text.size() / 2;
    const std::string joined = join_path(text.substr(0, cut), text.substr(cut));
    check(joined.ends_with(text.substr(cut)), "join_path keeps the name", text);
    std::string short_form;
    short_name_form(text, short_form);
    std::string stripped(text);
    if (strip_one_trailing_slash(stripped)) check(stripped.size() + 1 == text.size(), "one slash stripped", text);
    // The results of these two calls are not compared with anything; they are made to run the
    // routines on arbitrary bytes.
    has_url_scheme(text);
    path_matches_pattern(text.substr(0, cut), text.substr(cut));
}

void check_escaping(std::string_view text) {
    std::string decoded(text);
    percent_decode_in_place(decoded);
    check(decoded.size() <= text.size(), "decoding never grows", text);
    // An input with a zero byte of its own is left out, as the zero in the result could then be
    // its own. For the others, "a%00b" must decode to a text without a zero, and "%41" must come
    // back as "%41" after encoding and decoding, which needs the percent sign itself to be
    // encoded.
    if (text.find('\0') == std::string_view::npos) {
        check(decoded.find('\0') == std::string::npos, "a decoded text ends at a zero byte", text);
        std::string round(text);
        percent_encode_in_place(round);
        percent_decode_in_place(round);
        check(round == text, "decoding undoes encoding", text);
        std::string name(text);
        percent_encode_name_in_place(name);
        check(name.find(':') == std::string::npos && name.find(' ') == std::string::npos, "a name is encoded", text);
    }

    std::string shell(text);
    shell_escape_in_place(shell);
    check(shell.size() >= text.size(), "shell escaping only adds", text);

    const std::string html = html_escape(text);
    check(html.find_first_of("<>\"") == std::string::npos, "HTML escaping leaves no markup byte", text);

    std::string controls(text);
    encode_control_characters(controls);
    // The cast matters where char is signed: a byte from 0x80 up would be negative there and count
    // as a control byte.
    check(std::none_of(controls.begin(), controls.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }),
          "no control byte is left", text);

    const std::string env = header_to_env_name(text);
    check(env.starts_with("HTTP_") && env.find('-') == std::string::npos, "an environment name", text);
}

// The input is the pattern, a newline and the subject. The pattern therefore never holds a
// newline, while the subject may. wildcard_match reports a match as 0.
void check_wildcards(std::string_view text) {
    const std::size_t cut = text.find('\n');
    if (cut == std::string_view::npos) return;
    const std::string_view pattern = text.substr(0, cut), subject = text.substr(cut + 1);
    const bool matches = wildcard_match(subject, pattern) == 0;
    // The plain matcher's cost grows with both lengths.
    if (pattern.size() <= 64 && subject.size() <= 256)
        check(matches == plain_match(subject, pattern), "wildcard_match agrees with a plain matcher", text);
    // This check has no length limit, so long patterns that skip the plain matcher are still
    // compared when they hold no wildcard.
    if (!has_wildcards(pattern)) check(matches == (subject == pattern), "a pattern without wildcards is itself", text);
}

void check_dates(std::string_view text) {
    // Times around the limits of the calendar record.
    const std::time_t times[] = {0, 784111777, 2147483647, -2147483648LL};
    for (std::time_t when : times) {
        std::tm parts{};
        gmtime_r(&when, &parts);
        not_modified_since(parts, text);
    }
    month_index(text);
}

}  // namespace

// No root and no reset are needed, as the checks work on the input's text alone. Each check gets
// the same whole input and cuts it in its own way, so each must cope with an empty one.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::input_text(data, size);
    check_integers(text);
    check_words(text);
    check_paths(text);
    check_escaping(text);
    check_wildcards(text);
    check_dates(text);
    return 0;
}
