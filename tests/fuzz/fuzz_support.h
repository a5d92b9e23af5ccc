// What the fuzz targets share: a small server root written once per run,
// the reset of the process records before each input, a process end that
// comes back to the target as a clean refusal, and program and thread
// starts that start nothing.
//
// A target is one file with LLVMFuzzerTestOneInput. The routines under test
// run in the fuzzing process itself, so the link replaces a few platform
// routines (see CMakeLists.txt):
//   exit_now                  throws ProcessEnded instead of ending the process
//   start_program             starts nothing and reports a failed exec
//   start_thread              starts nothing (no request-body feeder runs)
//   kill/interrupt_process_group, terminate_process   signal nothing
//   process_group_alive       no group is left
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/response_stream.h"

namespace quillsrv::fuzz {

// Thrown where the server would end its process: a page that ends the
// request, a configuration error, a time-out.
struct ProcessEnded {
    int status;
};

// Makes the directory the run started in current again: the routines
// enter the directories of the files they read, and libFuzzer opens the
// inputs it is given by their relative names.
void enter_start_directory();

// Runs `body`; true when it returned, false when it ended the process. An
// ended process is a refusal, not a finding. Either way the starting
// directory is current afterwards.
template <typename Body>
bool runs_to_end(Body&& body) {
    struct Restore {
        ~Restore() { enter_start_directory(); }
    } restore;
    try {
        body();
        return true;
    } catch (const ProcessEnded&) {
        return false;
    }
}

// A text that only a denied file and a script's source of the root hold.
constexpr std::string_view hidden_text = "Qv7hidden3Xw";
// A text that only the protected directory's index page holds.
constexpr std::string_view protected_text = "Pm4guarded8Kz";

// The server root of the run, written at the first call:
//   conf/        the four configuration files, a password and a group file
//   docs/        Indexes Includes ExecCGI, AllowOverride All; documents, a
//                parsed page, a listing directory, a protected directory
//                (Basic, users alice and bob), denied files (secret.txt)
//   docs/inc/    a denied file and a script holding hidden_text, a text
//                file holding a directive
//   cgi-bin/     a script alias
//   icons/       an alias
// The logs go to /dev/null.
const std::string& root();
// root() + "/docs".
const std::string& docs();
// Writes `text` to the file `relative` below the root (directories made as
// needed) and returns its full path.
std::string write_file(std::string_view relative, std::string_view text);

// The input as text.
inline std::string_view input_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}
// Writes the input to the file `relative` below the root (a target's own
// configuration file or document) and returns its full path.
inline std::string write_input(std::string_view relative, const std::uint8_t* data, std::size_t size) {
    return write_file(relative, input_text(data, size));
}

// Once per run: writes the root and loads its configuration.
void start_fuzzing();
// Before each input: the request record emptied (with a client host name),
// the root's configuration loaded anew (the per-directory files add to the
// tables), alarms off, the starting directory entered again and the
// descriptors an ended process left open closed.
void reset_for_input();
// As reset_for_input, without loading the configuration (for the targets
// that read a configuration file of their own).
void reset_records();

// A response stream on /dev/null.
ResponseStream& discard();

// The input cut into `count` parts at each line "%%" ("\n%%\n" between two
// parts); the parts that are missing are empty, and the last part keeps
// every separator after it.
std::vector<std::string_view> split_input(const std::uint8_t* data, std::size_t size, std::size_t count);

// Ends the run with a finding when a property does not hold.
void check(bool holds, std::string_view property, std::string_view input);

}  // namespace quillsrv::fuzz
