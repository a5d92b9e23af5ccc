// Helpers of the configuration tests: a throw-away server root with files
// written from the test's text, a stream whose messages can be read back,
// and the regex form of a literal text for death tests.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "server/platform.h"
#include "server/response_stream.h"

namespace quillsrv {

// A fresh directory below the system's temporary directory, removed with
// everything in it when the test ends.
struct TempRoot {
    std::filesystem::path dir;

    TempRoot() {
        static int counter = 0;
        dir = std::filesystem::temp_directory_path() /
              ("quillsrv-config-" + std::to_string(current_process_id()) + "-" + std::to_string(++counter));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    ~TempRoot() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    std::string path() const { return dir.string(); }
    std::string path(std::string_view relative) const { return (dir / relative).string(); }

    // Writes `text` (every "@" replaced by the root's path) into the file
    // `relative`, making its directories; returns the file's path.
    std::string write(std::string_view relative, std::string_view text) const {
        std::filesystem::path file = dir / relative;
        std::filesystem::create_directories(file.parent_path());
        std::string filled = expand(text);
        std::FILE* f = std::fopen(file.string().c_str(), "wb");
        if (f != nullptr) {
            std::fwrite(filled.data(), 1, filled.size(), f);
            std::fclose(f);
        }
        return file.string();
    }
    void make_directory(std::string_view relative) const { std::filesystem::create_directories(dir / relative); }

    // `text` with every "@" replaced by the root's path.
    std::string expand(std::string_view text) const {
        std::string out;
        for (char c : text) {
            if (c == '@')
                out += path();
            else
                out += c;
        }
        return out;
    }
};

// A message stream on a pipe; take() returns what was written so far.
// Meant for the few lines of a test, well below the pipe's capacity.
struct CapturedStream {
    int fds[2] = {-1, -1};
    ResponseStream stream;

    CapturedStream() {
        make_pipe(fds, 65536);
        stream.fd = fds[1];
    }
    ~CapturedStream() {
        close_handle(fds[0]);
        close_handle(fds[1]);
    }
    CapturedStream(const CapturedStream&) = delete;
    CapturedStream& operator=(const CapturedStream&) = delete;

    std::string take() {
        stream_flush(stream);
        std::string text;
        set_nonblocking(fds[0], true);
        char block[4096];
        for (long n; (n = read_handle(fds[0], block, sizeof block)) > 0;) text.append(block, static_cast<std::size_t>(n));
        return text;
    }
};

// `text` as a regex that matches exactly it.
inline std::string literal_regex(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (std::string_view(".[]{}()*+?|^$\\").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace quillsrv
