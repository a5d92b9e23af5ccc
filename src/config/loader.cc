// Loading the whole configuration of a process, in its fixed order, and
// reading it ahead of a connection.
#include "config/loader.h"

#include "config/access_config.h"
#include "config/config_reader.h"
#include "config/mime_types.h"
#include "config/resource_config.h"
#include "config/server_config.h"
#include "listing/index_settings.h"
#include "util/paths.h"

namespace quillsrv {

void load_configuration(ResponseStream& messages) {
    alias_table.aliases.clear();
    alias_table.redirects.clear();
    // The server configuration names the other files and sets the root that
    // script aliases are joined to.
    parse_server_config(messages);
    // The types file first: init_mime empties the rules that the resource
    // and access files add after it.
    init_mime();
    clear_index_settings();
    parse_resource_config(messages);
    // Last, so that its defaults, rules and redirects come after the
    // resource file's.
    parse_access_config(messages);
}

namespace {
// Thrown out of a reading ahead where a connection's reading would end the
// process.
struct ReadingAheadStopped {};

[[noreturn]] void stop_reading_ahead(std::string_view) { throw ReadingAheadStopped{}; }
}  // namespace

bool read_configuration_ahead(long long settled_ns) {
    const std::int64_t started_ns = file_clock_ns();
    const int reports = syntax_report_count();
    const ConfigurationFailure action = configuration_failure();
    set_configuration_failure(stop_reading_ahead);
    ResponseStream quiet{-1, {}, false, false};
    ResponseStream error_stream = std::move(standard_error);
    standard_error = ResponseStream{-1, {}, false, false};
    configuration_sources = ConfigurationSources{};
    configuration_sources.noted = true;
    bool usable = true;
    try {
        load_configuration(quiet);
    } catch (const ReadingAheadStopped&) {
        usable = false;
    }
    configuration_sources.noted = false;
    usable = usable && configuration_sources.complete && quiet.accepted == 0 && standard_error.accepted == 0 &&
             syntax_report_count() == reports && !mime_table.extensions_made;
    for (const ConfigurationSource& source : configuration_sources.list) {
        if (source.directory) continue;
        const FileIdentity& file = source.identity;
        if (file.modified_ns > started_ns - settled_ns || file.changed_ns > started_ns - settled_ns) usable = false;
    }
    standard_error = std::move(error_stream);
    set_configuration_failure(action);
    // No reading through a file that the processes started from this one
    // would share.
    close_types_file();
    if (!usable) configuration_sources = ConfigurationSources{};
    return usable;
}

bool configuration_unchanged() {
    if (configuration_sources.list.empty()) return false;
    for (const ConfigurationSource& source : configuration_sources.list) {
        if (source.directory) {
            if (!path_is_directory(source.path)) return false;
            continue;
        }
        FileIdentity now;
        if (!file_identity(source.path, now) || now != source.identity) return false;
    }
    return true;
}

void use_configuration_read_ahead() { open_types_file(); }

}  // namespace quillsrv
