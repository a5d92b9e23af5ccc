// The six directives of a parsed document: include, echo, exec, config,
// fsize and flastmod, and the file, command and script helpers behind them.
//
// Each handler is called once the scanner has read the directive's name. It
// reads the parameters with read_directive_param and acts on each in turn,
// so that one directive may act several times; an unknown parameter or a
// failed action writes the error text in its place and the loop goes on; so
// does a parameter whose name or value holds a NUL byte, which is refused.
// Every handler returns 0 once it has read the directive's "-->", and 1 when
// the document ended inside the directive or a parameter was malformed.
// Handlers that look files up may end the process with the page an access
// rule asks for (401); exec also with a 500 page when a pipe cannot be made
// or a script's header block is malformed. Such a page adds only its body to
// the document.
#pragma once

#include <string>
#include <string_view>

#include "cgi/cgi_environment.h"
#include "server/platform.h"
#include "server/response_stream.h"
#include "util/config_line.h"

namespace quillsrv {

constexpr std::string_view default_error_text = "[an error occurred while processing this directive]";
constexpr std::string_view default_time_format = "%A, %d-%b-%y %T %Z";

enum class SizeFormat { bytes, abbrev };

// The settings of one scan of a document; a nested included document starts
// from the defaults again.
struct DirectiveState {
    std::string error_text{default_error_text};
    std::string time_format{default_time_format};
    SizeFormat size_format = SizeFormat::abbrev;
};

// The process id of the command started last by exec cmd.
extern int command_process_id;

// One request performs at most this many includes in all: a page that
// includes itself twice would otherwise double its work at every level.
// The first include past the bound writes the error text and one error-log
// line; the later ones write nothing.
constexpr int max_includes = 1000;
// Starts the count of includes afresh (for the outermost document).
void reset_include_count();

// include file="name" (relative to the current directory, parent references
// removed) and include virtual="/url" (translated as a request's URL).
int ssi_include(InputFile& in, ResponseStream& out, const std::string& document, VariableList& list,
                const std::string& error_text);
// echo var="NAME": the value of the first variable of that name,
// HTML-escaped, or "(none)".
int ssi_echo(InputFile& in, ResponseStream& out, const std::string& document,
             const std::string& error_text, const VariableList& list);
// exec cmd="command line" (run by /bin/sh -c in the document's directory)
// and exec cgi="script" (a URL under a script alias, or a name relative to
// the document's directory where execCGI holds). May end the process with a
// 500 page when a pipe cannot be made.
int ssi_exec(InputFile& in, ResponseStream& out, const std::string& document, const std::string& path_info,
             const std::string& query_args, const std::string& error_text, VariableList& list);
// config errmsg="text", timefmt="strftime pattern" (the date variables of
// the list are redone with it) and sizefmt="bytes" or "abbrev".
int ssi_config(InputFile& in, ResponseStream& out, const std::string& document, DirectiveState& state,
               VariableList& list);
// fsize file= or virtual=: the file's size, as the listing's five-column
// text or in bytes with thousands separators.
int ssi_fsize(InputFile& in, ResponseStream& out, const std::string& document,
              const std::string& error_text, SizeFormat size_format);
// flastmod file= or virtual=: the file's modification time in local time,
// formatted with the scan's time format.
int ssi_flastmod(InputFile& in, ResponseStream& out, const std::string& document,
                 const std::string& error_text, const std::string& time_format);

// Inserts the file `path` where the access rules allow it: a parsed document
// of a directory with Includes is scanned in turn (with its own settings,
// the same list, and the no-exec bit of its own directory), any other file
// but a script is copied as it is. 0 when inserted, -1 when refused.
int ssi_insert_file(const std::string& path, ResponseStream& out, VariableList& list,
                    const std::string& document);
// The status of the file a fsize or flastmod parameter names. 0 when it was
// read; -1 when the failure has been logged and the error text written.
int ssi_locate_file(ResponseStream& out, const std::string& document, std::string_view directive,
                    std::string_view parameter, const std::string& value, FileStatus& status,
                    const std::string& error_text);
// Runs `command` under /bin/sh -c and inserts its output unchanged. The
// environment is the list, with PATH_INFO, PATH_TRANSLATED, QUERY_STRING and
// QUERY_STRING_UNESCAPED added when there is path information or a query.
// 0, or -1 when it could not be started.
int ssi_run_command(const std::string& command, const std::string& path_info,
                    const std::string& query_args, const VariableList& list, ResponseStream& out);
// Runs the script `reference` through the CGI runner as a GET and inserts
// its body; a script's redirect to a complete URL is inserted as a link.
// 0, or -1 when the reference is refused or the script cannot start.
int ssi_run_cgi(const std::string& reference, const std::string& path_info,
                const std::string& query_args, const VariableList& list, ResponseStream& out);
// The send-time-out hook of a command's output: logs and ends the command's
// process group.
void stop_command_process();

// "2,048": the decimal digits of `size` with a comma before each group of
// three counted from the right.
std::string size_with_separators(long long size);

}  // namespace quillsrv
