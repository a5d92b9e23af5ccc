// The shared part of the fuzz targets: the server root, the reset between
// inputs and the replaced platform routines.
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "access/basic_auth.h"
#include "config/loader.h"
#include "config/server_config.h"
#include "request/logs.h"
#include "request/request_state.h"
#include "server/alarm.h"
#include "server/connection.h"
#include "server/platform.h"
#include "server/platform_directory.h"

namespace quillsrv {

// The replacements of the platform routines, reached through the linker's
// --wrap: a call of the routine from any other object file of the server
// comes here. The names are the routines' mangled names with "__wrap_" in
// front.
[[noreturn]] void fuzz_exit_now(int status) __asm__("__wrap__ZN8quillsrv8exit_nowEi");
int fuzz_start_program(const ProgramStart& start) __asm__("__wrap__ZN8quillsrv13start_programERKNS_12ProgramStartE");
bool fuzz_start_thread(void (*body)(void*), void* argument, ThreadHandle& out) __asm__(
    "__wrap__ZN8quillsrv12start_threadEPFvPvES0_RNS_12ThreadHandleE");
void fuzz_kill_process_group(int pid) __asm__("__wrap__ZN8quillsrv18kill_process_groupEi");
void fuzz_interrupt_process_group(int pid) __asm__("__wrap__ZN8quillsrv23interrupt_process_groupEi");
void fuzz_terminate_process(int pid) __asm__("__wrap__ZN8quillsrv17terminate_processEi");
bool fuzz_process_group_alive(int pid) __asm__("__wrap__ZN8quillsrv19process_group_aliveEi");

// The routines replaced, by their own names: should one of them be renamed
// or change its parameters, the link fails here instead of the target
// running the real one (starting fuzzed commands).
[[noreturn]] void real_exit_now(int status) __asm__("__real__ZN8quillsrv8exit_nowEi");
int real_start_program(const ProgramStart& start) __asm__("__real__ZN8quillsrv13start_programERKNS_12ProgramStartE");
bool real_start_thread(void (*body)(void*), void* argument, ThreadHandle& out) __asm__(
    "__real__ZN8quillsrv12start_threadEPFvPvES0_RNS_12ThreadHandleE");
void real_kill_process_group(int pid) __asm__("__real__ZN8quillsrv18kill_process_groupEi");
void real_interrupt_process_group(int pid) __asm__("__real__ZN8quillsrv23interrupt_process_groupEi");
void real_terminate_process(int pid) __asm__("__real__ZN8quillsrv17terminate_processEi");
bool real_process_group_alive(int pid) __asm__("__real__ZN8quillsrv19process_group_aliveEi");
// Nothing reads this array. The attribute keeps it in the object file all the same, and with it
// the references to the __real_ names that the linker has to resolve.
[[gnu::used]] const void* const replaced_routines[] = {
    reinterpret_cast<const void*>(&real_exit_now),           reinterpret_cast<const void*>(&real_start_program),
    reinterpret_cast<const void*>(&real_start_thread),       reinterpret_cast<const void*>(&real_kill_process_group),
    reinterpret_cast<const void*>(&real_interrupt_process_group), reinterpret_cast<const void*>(&real_terminate_process),
    reinterpret_cast<const void*>(&real_process_group_alive)};

// The exception unwinds the server's frames up to runs_to_end, running their destructors on the
// way, which a real process end would not do. A call that can end the process must therefore be
// made inside runs_to_end; elsewhere the exception is not caught and the run itself ends.
void fuzz_exit_now(int status) { throw fuzz::ProcessEnded{status}; }

int fuzz_start_program(const ProgramStart&) {
    // As an exec that found no program: the callers' failure paths run.
    set_last_error(2);
    return -1;
}

// The handle is left untouched, so a caller may not use it after this false.
bool fuzz_start_thread(void (*)(void*), void*, ThreadHandle&) { return false; }
void fuzz_kill_process_group(int) {}
void fuzz_interrupt_process_group(int) {}
void fuzz_terminate_process(int) {}
bool fuzz_process_group_alive(int) { return false; }

namespace fuzz {

namespace {

// All three are empty until they are set: root() sets the first two together, start_fuzzing the
// last. An empty root_path means that the root is not written yet.
std::string root_path, docs_path, start_directory;
// Shared by every target through discard(). Its descriptor is opened once in start_fuzzing and
// stays open for the whole run.
ResponseStream null_stream;
// Descriptors from this one up were opened by an input (an ended process
// leaves its files open) and are closed before the next.
int first_input_fd = -1;

// Called by root() with root_path already set. Each write_file below calls root() again, which
// then returns at once instead of starting over.
void write_root() {
    const std::string r = root_path, d = docs_path;
    write_file("conf/httpd.cnf",
               "ServerName fuzz.test\nPort 8080\nServerAdmin admin@fuzz.test\nTimeout 30\n"
               "ErrorLog /dev/null\nTransferLog /dev/null\nPidFile /dev/null\n");
    write_file("conf/srm.cnf",
               "DocumentRoot " + d + "\nDirectoryIndex index.html\nAccessFileName htaccess\nDefaultType text/plain\n"
               "ScriptAlias /cgi-bin/ " + r + "/cgi-bin/\nOldScriptAlias /old/ " + r + "/cgi-bin/\n"
               "Alias /icons/ " + r + "/icons/\nRedirect /go http://elsewhere.test/to\n"
               "AddType text/x-server-parsed-html .shtml\nAddType application/x-httpd-cgi .cgi\n"
               "AddEncoding x-gzip gz\n"
               "IndexOptions FancyIndexing IconsAreLinks ScanHTMLTitles\n"
               "AddIcon (DIR,/icons/dir.gif) **DIRECTORY**\nAddIcon /icons/blank.gif ^^BLANKICON^^\n"
               "AddIcon (UP,/icons/back.gif) ..\nAddIconByType (TXT,/icons/text.gif) text/*\n"
               "AddIconByEncoding (CMP,/icons/z.gif) x-gzip\nAddAlt PAGE .html\nDefaultIcon /icons/unknown.gif\n"
               "AddDescription \"The <B>list</B>\" list\nHeaderName HEADER\nReadmeName README\n"
               "IndexIgnore */.??* *~ htaccess\n");
    write_file("conf/access.cnf",
               "<Directory />\nOptions None\nAllowOverride None\n</Directory>\n"
               "<Directory " + d + ">\nOptions Indexes Includes ExecCGI FollowSymLinks\nAllowOverride All\n"
               "<Limit GET POST>\norder deny,allow\nallow from all\n</Limit>\n</Directory>\n"
               "<Directory " + d + "/private>\nAuthType Basic\nAuthName fuzz realm\n"
               "AuthUserFile " + r + "/conf/passwd\nAuthGroupFile " + r + "/conf/group\n"
               "<Limit GET POST PUT DELETE>\nrequire group editors\nrequire user alice\n</Limit>\n</Directory>\n"
               "<Directory " + d + "/noexec>\nOptions IncludesNOEXEC Indexes\n</Directory>\n"
               "<Directory */secret.txt>\n<Limit GET>\norder deny,allow\ndeny from all\n</Limit>\n</Directory>\n"
               "<Directory " + r + "/cgi-bin>\nOptions ExecCGI\n</Directory>\n");
    write_file("conf/mime.typ",
               "text/html html htm\ntext/plain txt\nimage/gif gif\napplication/octet-stream bin\n"
               "text/x-server-parsed-html shtml\n");
    // Plain passwords: a hash would cost most of each run.
    write_file("conf/passwd", "alice:wonder\nbob:builder\ncarol:\n");
    // For the private directory alice is admitted by name and bob through the group editors. The
    // group also lists carol, whose password field is empty; the request target accepts only alice
    // and bob as users who may see protected_text.
    write_file("conf/group", "editors: bob carol\nreaders: alice\n");
    write_file("docs/index.html", "<TITLE>Home</TITLE>home\n");
    write_file("docs/a.txt", "plain text\n");
    write_file("docs/a.txt.gz", "not really compressed\n");
    write_file("docs/secret.txt", "denied\n");
    write_file("docs/page.shtml",
               "<!--#echo var=\"DOCUMENT_NAME\" --><!--#include file=\"a.txt\" -->"
               "<!--#fsize virtual=\"/a.txt\" --><!--#flastmod file=\"a.txt\" -->\n");
    write_file("docs/script.cgi", "#!/bin/sh\necho\n");
    write_file("docs/list/one.html", "<TITLE>One & only</TITLE>\n");
    write_file("docs/list/two.txt", "two\n");
    write_file("docs/list/README", "read me\n");
    write_file("docs/list/HEADER", "header\n");
    write_file("docs/list/sub/x.gif", "GIF89a");
    write_file("docs/private/index.html", "private " + std::string(protected_text) + "\n");
    write_file("docs/private/htaccess", "AddDescription \"kept\" index.html\n");
    write_file("docs/noexec/run.shtml", "<!--#exec cmd=\"id\" -->\n");
    // What a parsed document must never show: a denied file and a script's
    // source (see fuzz_include).
    write_file("docs/inc/secret.txt", std::string(hidden_text) + " of a denied file\n");
    write_file("docs/inc/s.cgi", "#!/bin/sh\necho " + std::string(hidden_text) + " of a script\n");
    write_file("docs/inc/plain.txt", "<!--#echo var=\"DOCUMENT_NAME\" -->\n");
    write_file("cgi-bin/x", "#!/bin/sh\necho\n");
    write_file("icons/dir.gif", "GIF89a");
    // Files made with fopen are not executable, so the two scripts get the owner's execute bit
    // here.
    std::filesystem::permissions(docs_path + "/script.cgi", std::filesystem::perms::owner_all);
    std::filesystem::permissions(root_path + "/cgi-bin/x", std::filesystem::perms::owner_all);
}

// The server settings as they are before a configuration is read, naming
// the root's configuration.
void point_at_root() {
    // Replacing the whole record also drops the paths that a target set for its previous input.
    server_settings = ServerSettings{};
    server_settings.server_root = root_path;
    server_settings.config_path = root_path + "/conf/httpd.cnf";
}

void load_root_configuration() {
    // This configuration is the fixed one from write_root, so an end here is a broken setup and
    // not a refused input. The run stops, since every later result would rest on a half-loaded
    // configuration.
    if (!runs_to_end([] { load_configuration(null_stream); })) {
        std::fprintf(stderr, "the fuzzing root's configuration does not load\n");
        std::abort();
    }
}

void remove_root() {
    // With the error code the removal reports a failure instead of throwing, as an exception
    // leaving an exit handler would terminate the process.
    std::error_code ignored;
    if (!root_path.empty()) std::filesystem::remove_all(root_path, ignored);
}

}  // namespace

const std::string& root() {
    if (root_path.empty()) {
        // The process id keeps runs side by side apart. A directory left under the same id is
        // removed first, so that no old file mixes with the new ones.
        const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                          ("quillsrv-fuzz-" + std::to_string(current_process_id()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        // canonical needs an existing directory, hence the order. It resolves symbolic links, so
        // the paths written into the configuration are the real ones. root_path must be set before
        // write_root, which comes back here through write_file.
        root_path = std::filesystem::canonical(dir).string();
        docs_path = root_path + "/docs";
        // Runs at a normal exit only: when check() aborts the run, the directory stays on disk.
        std::atexit(remove_root);
        write_root();
    }
    return root_path;
}

const std::string& docs() {
    // Makes sure that docs_path is set, as only the first call of root() fills it.
    root();
    return docs_path;
}

std::string write_file(std::string_view relative, std::string_view text) {
    const std::filesystem::path file = root() + "/" + std::string(relative);
    std::filesystem::create_directories(file.parent_path());
    // Opening with "wb" empties an existing file, so a short input leaves nothing of a longer one
    // written before it.
    if (std::FILE* f = std::fopen(file.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    return file.string();
}

ResponseStream& discard() { return null_stream; }

void enter_start_directory() {
    if (!start_directory.empty()) change_directory(start_directory);
}

void start_fuzzing() {
    // The order matters. The starting directory is noted before loading can change it, the null
    // stream is opened before the loader is given it, and the logs are opened once the
    // configuration has named them.
    start_directory = current_directory();
    root();
    null_stream.fd = open_for_writing("/dev/null");
    point_at_root();
    load_root_configuration();
    runs_to_end([] { open_logs(); });
    // Whatever is opened from here on belongs to an input.
    first_input_fd = duplicate_handle(0);
    close_handle(first_input_fd);
}

void reset_records() {
    // The limit spares the standard streams and also covers the initial -1, when start_fuzzing has
    // not run or the copy failed.
    if (first_input_fd >= 3) {
        for (int fd = first_input_fd; fd < first_input_fd + 256; ++fd) close_handle(fd);
    }
    enter_start_directory();
    // The alarm is stopped before its handler is taken away, so that one set by the last input
    // cannot go off without it.
    set_alarm(0);
    set_alarm_handler(nullptr);
    request = RequestState{};
    request.remote_host = "client.fuzz.test";
    request.remote_addr = "192.0.2.7";
    auth_settings = AuthSettings{};
    free_group_list();
    connection = Connection{};
    // Nothing of a connection is to be closed or waited for.
    connection.socket_closed = true;
    response_stream = ResponseStream{};
    // An input that ended the process may leave unsent bytes or a failure mark in the shared
    // stream. Only these are cleared; the descriptor is kept.
    null_stream.pending.clear();
    null_stream.failed = false;
    point_at_root();
}

void reset_for_input() {
    reset_records();
    // Must follow reset_records, which puts server_settings back to their defaults and names the
    // file to load.
    load_root_configuration();
}

// The parts are views into the input and are valid only as long as it is. With a count of 3, "a",
// "b", "c" and "d" joined by separators give "a", "b" and a last part that holds "c", the
// separator and "d".
std::vector<std::string_view> split_input(const std::uint8_t* data, std::size_t size, std::size_t count) {
    std::string_view rest = input_text(data, size);
    std::vector<std::string_view> parts;
    constexpr std::string_view separator = "\n%%\n";
    // Stops one part short of the count, which leaves the last place for the rest.
    while (parts.size() + 1 < count) {
        const std::size_t at = rest.find(separator);
        if (at == std::string_view::npos) break;
        parts.push_back(rest.substr(0, at));
        rest.remove_prefix(at + separator.size());
    }
    parts.push_back(rest);
    while (parts.size() < count) parts.emplace_back();
    return parts;
}

void check(bool holds, std::string_view property, std::string_view input) {
    if (holds) return;
    std::fprintf(stderr, "property does not hold: %.*s\ninput (%zu bytes): ", static_cast<int>(property.size()),
                 property.data(), input.size());
    // At most 400 bytes are printed, though the size above is the full one. A backslash is written
    // as \x5c, so that it cannot be taken for the start of an escape. The unsigned type keeps a
    // high byte at two digits.
    for (unsigned char c : input.substr(0, 400)) {
        if (c >= 0x20 && c < 0x7f && c != '\\') std::fputc(c, stderr);
        else std::fprintf(stderr, "\\x%02x", c);
    }
    std::fputc('\n', stderr);
    // The abort is what libFuzzer takes as a crash, and it then keeps the input.
    std::abort();
}

}  // namespace fuzz
}  // namespace quillsrv
