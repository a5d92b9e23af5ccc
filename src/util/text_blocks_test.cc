// Tests of the text blocks: kept texts stay where they are as more come.
#include "util/text_blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quillsrv {
namespace {

TEST(TextBlocks, KeptTextsStayAsMoreAreKept) {
    TextBlocks texts;
    std::vector<std::string> originals;
    std::vector<std::string_view> kept;
    // Short texts over several blocks, one text longer than a block, and
    // empty ones.
    for (int i = 0; i < 3000; ++i) {
        std::string text = i == 1500 ? std::string(20000, 'L')
                                     : std::string(static_cast<std::size_t>(i % 9), static_cast<char>('a' + i % 26));
        originals.push_back(text);
        kept.push_back(keep_text(texts, text));
    }
    EXPECT_GT(texts.blocks.size(), 2u);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        ASSERT_EQ(kept[i], originals[i]) << i;
        if (!kept[i].empty()) {
            EXPECT_NE(kept[i].data(), originals[i].data());
        }
    }
    char* space = text_space(texts, 3);
    std::fill(space, space + 3, 'x');
    EXPECT_EQ(kept[1500], originals[1500]);
}

}  // namespace
}  // namespace quillsrv
