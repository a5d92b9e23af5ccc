// Helpers of the access-control unit tests: a throw-away directory tree,
// the logs sent to standard error, and literal texts as death-test regexes.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/server_config.h"
#include "request/logs.h"
#include "server/response_stream.h"
#include "server/platform.h"

namespace quillsrv {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the tree goes. `root` has no symbolic link in it.
struct AccessTree {
    std::string root;
    AccessTree() {
        static int serial = 0;
        std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("quillsrv-access-" + std::to_string(current_process_id()) + "-" +
                                     std::to_string(++serial));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        root = std::filesystem::canonical(dir).string();
    }
    ~AccessTree() { std::filesystem::remove_all(root); }
    AccessTree(const AccessTree&) = delete;
    AccessTree& operator=(const AccessTree&) = delete;

    std::string path(std::string_view name) const { return root + "/" + std::string(name); }
    std::string mkdir(std::string_view name) const {
        std::filesystem::create_directories(path(name));
        return path(name);
    }
    // Writes `text` to the file `name` (directories made as needed) and
    // returns its full path.
    std::string write(std::string_view name, std::string_view text) const {
        const std::filesystem::path file = path(name);
        std::filesystem::create_directories(file.parent_path());
        std::FILE* f = std::fopen(file.c_str(), "wb");
        if (f != nullptr) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
        return file.string();
    }
};

// Sends both logs to standard error, where a death test reads them, and
// returns a response stream that appends there too (so that the page, which
// is written when the stream is flushed, cannot overwrite earlier log
// lines). Call it inside the death-test statement.
inline ResponseStream& logs_to_standard_error() {
    server_settings.error_log_path = "/dev/stderr";
    server_settings.transfer_log_path = "/dev/stderr";
    open_logs();
    static ResponseStream page;
    page.fd = open_for_append("/dev/stderr");
    return page;
}

// `text` as an extended regular expression that matches it literally.
inline std::string literal(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (std::string_view(".[](){}*+?^$|\\").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace quillsrv
