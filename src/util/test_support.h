// Helpers shared by the unit tests: a throw-away directory tree, a response
// stream whose bytes can be read back, and literal texts as death-test
// regexes. Included by *_test.cc files only.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "server/platform.h"
#include "server/response_stream.h"

namespace quillsrv {

// Everything left to read in `file`.
inline std::string read_rest(std::FILE* file) {
    std::string bytes;
    char block[4096];
    for (std::size_t n; (n = std::fread(block, 1, sizeof block, file)) > 0;) bytes.append(block, n);
    return bytes;
}

// A fresh directory under the system's temporary directory, removed with
// everything in it when the value goes. `root` has no symbolic link in it.
struct TempDirectory {
    std::string root;

    TempDirectory() {
        static int serial = 0;
        const std::filesystem::path dir =
            std::filesystem::temp_directory_path() /
            ("quillsrv-test-" + std::to_string(current_process_id()) + "-" + std::to_string(++serial));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        root = std::filesystem::canonical(dir).string();
    }
    ~TempDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    // The root itself, or the full path of `name` below it (a name that ends
    // in "/" gives a path that does too).
    std::string path() const { return root; }
    std::string path(std::string_view name) const { return root + "/" + std::string(name); }
    // Makes the directory `name` and those above it; returns its full path.
    std::string make_directory(std::string_view name) const {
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
    // The bytes of the file `name`; empty when it cannot be opened.
    std::string read(std::string_view name) const {
        std::FILE* f = std::fopen(path(name).c_str(), "rb");
        if (f == nullptr) return "";
        std::string text = read_rest(f);
        std::fclose(f);
        return text;
    }
};

// A response stream on an unnamed temporary file; text() flushes it and
// gives everything written so far, by this process or by a child that
// inherited the descriptor.
struct StreamCapture {
    std::FILE* file = std::tmpfile();
    ResponseStream stream;
    StreamCapture() { stream.fd = fileno(file); }
    ~StreamCapture() { std::fclose(file); }
    StreamCapture(const StreamCapture&) = delete;
    StreamCapture& operator=(const StreamCapture&) = delete;

    std::string text() {
        stream_flush(stream);
        std::fseek(file, 0, SEEK_SET);
        std::string bytes = read_rest(file);
        std::fseek(file, 0, SEEK_END);
        return bytes;
    }
};

// `text` as an extended regular expression that matches it literally.
inline std::string literal_regex(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (std::string_view(".[](){}*+?^$|\\").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace quillsrv
