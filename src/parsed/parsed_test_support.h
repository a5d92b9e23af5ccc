// Helpers of the parsed-document unit tests: a throw-away directory tree and
// a response stream whose bytes can be read back.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "server/platform.h"
#include "server/response_stream.h"

namespace quillsrv {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the tree goes.
struct TempTree {
    std::filesystem::path root;
    TempTree() {
        static int serial = 0;
        root = std::filesystem::temp_directory_path() /
               ("quillsrv-parsed-" + std::to_string(current_process_id()) + "-" +
                std::to_string(++serial));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
    }
    ~TempTree() { std::filesystem::remove_all(root); }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    std::string path(std::string_view name) const { return (root / name).string(); }
    // Writes `text` to the file `name` (directories made as needed) and
    // returns its full path.
    std::string write(std::string_view name, std::string_view text) const {
        const std::filesystem::path file = root / name;
        std::filesystem::create_directories(file.parent_path());
        std::FILE* f = std::fopen(file.c_str(), "wb");
        if (f != nullptr) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
        return file.string();
    }
    std::string read(std::string_view name) const {
        std::string text;
        std::FILE* f = std::fopen((root / name).c_str(), "rb");
        if (f == nullptr) return text;
        char block[4096];
        for (std::size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;) text.append(block, n);
        std::fclose(f);
        return text;
    }
};

// A response stream on a file of the tree; text() flushes it and gives
// everything written so far.
struct OutputCapture {
    const TempTree& tree;
    std::string name;
    std::FILE* file = nullptr;
    ResponseStream stream;
    explicit OutputCapture(const TempTree& t, std::string_view file_name = "response.out")
        : tree(t), name(file_name) {
        file = std::fopen(tree.path(name).c_str(), "wb");
        stream.fd = file != nullptr ? fileno(file) : -1;
    }
    ~OutputCapture() {
        if (file != nullptr) std::fclose(file);
    }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;
    std::string text() {
        stream_flush(stream);
        return tree.read(name);
    }
};

}  // namespace quillsrv
