// Helpers of the listing unit tests: a throw-away directory and a response
// stream whose bytes can be read back.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "server/platform.h"
#include "server/response_stream.h"

namespace quillsrv {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the value goes.
struct ListingTree {
    std::filesystem::path root;
    ListingTree() {
        static int serial = 0;
        root = std::filesystem::temp_directory_path() /
               ("quillsrv-listing-" + std::to_string(current_process_id()) + "-" + std::to_string(++serial));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
    }
    ~ListingTree() { std::filesystem::remove_all(root); }
    ListingTree(const ListingTree&) = delete;
    ListingTree& operator=(const ListingTree&) = delete;

    // The full path of `name`; a directory's path ends in "/".
    std::string path(std::string_view name = "") const { return root.string() + "/" + std::string(name); }
    // Writes `text` to the file `name`, making directories as needed.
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
    std::string make_directory(std::string_view name) const {
        std::filesystem::create_directories(root / name);
        return path(name) + "/";
    }
};

// A response stream on an unnamed temporary file; text() flushes it and
// gives everything written so far.
struct StreamCapture {
    std::FILE* file = std::tmpfile();
    ResponseStream stream;
    StreamCapture() { stream.fd = fileno(file); }
    ~StreamCapture() { std::fclose(file); }
    StreamCapture(const StreamCapture&) = delete;
    StreamCapture& operator=(const StreamCapture&) = delete;

    std::string text() {
        stream_flush(stream);
        std::string bytes;
        std::fseek(file, 0, SEEK_SET);
        char block[4096];
        for (std::size_t n; (n = std::fread(block, 1, sizeof block, file)) > 0;) bytes.append(block, n);
        std::fseek(file, 0, SEEK_END);
        return bytes;
    }
};

}  // namespace quillsrv
