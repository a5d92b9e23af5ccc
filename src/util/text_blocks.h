// Texts kept for the rest of a process in blocks that never move, so that
// tables of configuration entries can view them instead of owning a string
// each.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace quillsrv {

struct TextBlocks {
    std::vector<std::unique_ptr<char[]>> blocks;
    char* free = nullptr;   // the first unused byte of the last block
    std::size_t room = 0;   // and the number of unused bytes from there
};

// Room for `size` bytes in `texts`, valid as long as `texts` is.
char* text_space(TextBlocks& texts, std::size_t size);
// A copy of `text` in `texts`, valid as long as `texts` is.
std::string_view keep_text(TextBlocks& texts, std::string_view text);

}  // namespace quillsrv
