// The keyword loop and the error reports of the configuration readers.
#include "config/config_reader.h"

#include <string>

#include "server/connection.h"
#include "server/platform.h"
#include "util/strings.h"

namespace quillsrv {

bool is_skipped_line(std::string_view line) {
    // The empty test has to come first: front() on an empty view is undefined.
    return line.empty() || line.front() == '#';
}

void read_keyword_lines(InputFile& in, ConfigPlace& place, std::span<const ConfigKeyword> keywords) {
    // One buffer for the whole file: every process reads every file, so the
    // loop makes no allocation per line.
    std::string line;
    line.reserve(config_line_size);
    // read_config_line returns true at the end of the input, which ends the loop before that text
    // is counted or acted on. Since place.line counts what each call returns, a line of 600
    // characters comes back as 255, 255 and 90 and moves the number on by three.
    while (!read_config_line(line, config_line_size, in)) {
        ++place.line;
        if (is_skipped_line(line)) continue;
        // Both views point into the buffer that the next read overwrites, so a row that keeps any
        // of the text must copy it.
        std::string_view rest = line;
        std::string_view keyword = take_config_word(rest);
        const ConfigKeyword* row = nullptr;
        for (const ConfigKeyword& candidate : keywords) {
            if (equals_ignoring_case(keyword, candidate.name)) {
                row = &candidate;
                break;
            }
        }
        // This call does not return, so below it the row is never null.
        if (row == nullptr) report_syntax_error(place, {"Unknown keyword ", keyword, ".\n"});
        row->apply(rest, place);
    }
}

namespace {
// Never reset, so a caller compares the counts before and after a load, as
// read_configuration_ahead does.
int syntax_reports = 0;
}  // namespace

int syntax_report_count() { return syntax_reports; }

namespace {
ConfigurationFailure failure_action = nullptr;

std::string syntax_text(const ConfigPlace& place, std::initializer_list<std::string_view> message) {
    std::string text = "Syntax error on line " + std::to_string(place.line) + " of ";
    text.append(place.file);
    text += ":\n";
    for (std::string_view part : message) text.append(part);
    return text;
}
}  // namespace

void set_configuration_failure(ConfigurationFailure action) { failure_action = action; }

ConfigurationFailure configuration_failure() { return failure_action; }

ConfigurationSources configuration_sources;

void note_configuration_file(const InputFile& in, std::string_view path) {
    if (!configuration_sources.noted) return;
    ConfigurationSource& source = configuration_sources.list.emplace_back();
    source.path.assign(path);
    // The identity comes from the open handle, not the path, so it describes the file being read
    // even if another one has since taken its name.
    if (!handle_identity(in.fd, source.identity)) configuration_sources.complete = false;
}

void note_configuration_directory(std::string_view path) {
    if (!configuration_sources.noted) return;
    ConfigurationSource& source = configuration_sources.list.emplace_back();
    source.path.assign(path);
    source.directory = true;
}

void end_on_configuration_error(std::string_view lines) {
    // The action need not come back: stop_reading_ahead throws from here, so the exception passes
    // through the readers and the process lives on.
    if (failure_action != nullptr) failure_action(lines);
    end_process(1);
}

void report_syntax(const ConfigPlace& place, std::initializer_list<std::string_view> message) {
    ++syntax_reports;
    stream_write(place.messages, syntax_text(place, message));
    // A listener never ends on its own: show the message now.
    stream_flush(place.messages);
}

void report_syntax_error(const ConfigPlace& place, std::initializer_list<std::string_view> message) {
    report_syntax(place, message);
    end_on_configuration_error(syntax_text(place, message));
}

void report_open_failure(ResponseStream& messages, std::initializer_list<std::string_view> message,
                         int error) {
    std::string first;
    for (std::string_view part : message) first.append(part);
    stream_write(messages, first);
    stream_flush(messages);
    // The error number is a parameter because the writes above may change the system's last error.
    std::string second = "fopen: " + error_text(error) + "\n";
    stream_write(standard_error, second);
    stream_flush(standard_error);
    end_on_configuration_error(first + second);
}

}  // namespace quillsrv
