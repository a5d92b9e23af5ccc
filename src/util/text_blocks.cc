// Texts kept in blocks that never move.
#include "util/text_blocks.h"

#include <algorithm>
#include <cstring>

namespace quillsrv {

char* text_space(TextBlocks& texts, std::size_t size) {
    // A types file fits in one or two blocks.
    constexpr std::size_t block_size = 8192;
    if (texts.room < size) {
        const std::size_t new_size = std::max(block_size, size);
        texts.blocks.push_back(std::make_unique_for_overwrite<char[]>(new_size));
        texts.free = texts.blocks.back().get();
        texts.room = new_size;
    }
    char* space = texts.free;
    texts.free += size;
    texts.room -= size;
    return space;
}

std::string_view keep_text(TextBlocks& texts, std::string_view text) {
    if (text.empty()) return {};
    char* copy = text_space(texts, text.size());
    std::memcpy(copy, text.data(), text.size());
    return {copy, text.size()};
}

}  // namespace quillsrv
