// Helpers of the configuration tests, beside the shared ones this brings in:
// a throw-away server root whose files are written from the test's text with
// "@" standing for the root's path.
#pragma once

#include <string>
#include <string_view>

#include "util/test_support.h"

namespace quillsrv {

// A temporary directory that serves as the server root.
struct TempRoot : TempDirectory {
    // Writes `text` (every "@" replaced by the root's path) into the file
    // `relative`, making its directories; returns the file's path.
    std::string write(std::string_view relative, std::string_view text) const {
        return TempDirectory::write(relative, expand(text));
    }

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

}  // namespace quillsrv
