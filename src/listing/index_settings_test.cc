/*
 * Exercises the listing settings from both ends: the register calls add items to the lists in the
 * global index_settings, and lookups by path, option flags and ignore patterns read them back.
 * Lookups by type or encoding also go through the MIME tables and leave their result in the global
 * request. These globals outlive a test, so the fixture resets them first, and tables that need
 * independent cases run SetUp again inside their loop. New items are expected at the front of
 * their list, which is why checks read front() and why a later line wins.
 */
#include "listing/index_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/mime_types.h"
#include "config/resource_config.h"
#include "request/request_state.h"

namespace quillsrv {
namespace {

class IndexSettingsTest : public ::testing::Test {
protected:
    // Must be safe to run repeatedly: gtest calls it before a test, and two of the tables call it
    // once per case.
    void SetUp() override {
        clear_index_settings();
        request = RequestState{};
        resource_settings = ResourceSettings{};
    }
    // The register calls need a stream for their messages; no test here reads what is written to
    // it.
    ResponseStream& out = standard_error;
};

// Lets a table hold plain strings while a missing item, "(none)", still differs from an item with
// an empty text.
std::string text_or_none(const std::optional<std::string>& text) { return text ? *text : "(none)"; }

TEST_F(IndexSettingsTest, NewItemStoresPatterns) {
    struct Case {
        int kind;
        std::optional<std::string_view> pattern;
        std::string_view directory;
        std::optional<std::string> entry_pattern;
        std::string dir_pattern;
    } const cases[] = {
        {match_by_name, "README", "/", "*README", "/*"},
        {match_by_name, ".gif", "C:/quillsrv/docs/sub/", "*.gif", "C:/quillsrv/docs/sub/*"},
        {match_by_name, "*~", "/", "*~", "/*"},
        {match_by_name, "a?c", "/", "a?c", "/*"},
        {match_by_type, "image/gif", "/", "image/gif", "/*"},
        {match_by_encoding, "x-gzip", "/", "x-gzip", "/*"},
        {match_by_name, "", "/", "*", "/*"},
        {match_by_name, std::nullopt, "/d/", std::nullopt, "/d/*"},
    };
    for (const Case& c : cases) {
        const IndexItem item = new_item(c.kind, c.pattern, c.directory, "text");
        EXPECT_EQ(item.item_kind, c.kind) << c.directory;
        EXPECT_EQ(item.entry_pattern, c.entry_pattern) << c.pattern.value_or("(none)");
        EXPECT_EQ(item.dir_pattern, c.dir_pattern) << c.directory;
        EXPECT_EQ(item.item_text, "text");
    }
    // A missing text must stay missing and not turn into an empty string.
    EXPECT_EQ(new_item(match_by_name, "x", "/", std::nullopt).item_text, std::nullopt);
}

// The form "(alt,icon)" is split at the first comma, so "(A,B,/i.gif)" gives the text "A" and the
// icon "B,/i.gif". Without a comma, "(IMG" gives the text and an empty icon.
TEST_F(IndexSettingsTest, IconWithAlternativeText) {
    struct Case {
        std::string_view icon;
        std::string icon_stored;
        // No value means that no alternative text was registered at all; "" means an item exists
        // whose text is empty.
        std::optional<std::string> alt_stored;
    } const cases[] = {
        {"(IMG,/icons/image.gif)", "/icons/image.gif", "IMG"},
        {"(IMG", "", "IMG"},
        {"(,/i.gif)", "/i.gif", ""},
        {"(A,B,/i.gif)", "B,/i.gif", "A"},
        {"/icons/plain.gif", "/icons/plain.gif", std::nullopt},
    };
    for (const Case& c : cases) {
        // The last case expects an empty alt_texts list, which would fail if items of the earlier
        // cases remained.
        SetUp();
        register_icon(match_by_name, c.icon, ".gif", "/", out);
        // Stops the test here, because front() on an empty list is undefined.
        ASSERT_FALSE(index_settings.icons.empty()) << c.icon;
        EXPECT_EQ(index_settings.icons.front().item_text, c.icon_stored) << c.icon;
        EXPECT_EQ(index_settings.icons.front().entry_pattern, "*.gif") << c.icon;
        if (c.alt_stored) {
            ASSERT_FALSE(index_settings.alt_texts.empty()) << c.icon;
            EXPECT_EQ(index_settings.alt_texts.front().item_text, c.alt_stored) << c.icon;
            EXPECT_EQ(index_settings.alt_texts.front().entry_pattern, "*.gif") << c.icon;
        } else {
            EXPECT_TRUE(index_settings.alt_texts.empty()) << c.icon;
        }
    }
}

TEST_F(IndexSettingsTest, DirectoryKeywordBecomesSpecialName) {
    // One call fills both lists: the icon and its alternative text get the same rewritten pattern,
    // with the usual "*" in front.
    register_icon(match_by_name, "(DIR,/icons/folder.svg)", "**DIRECTORY**", "/", out);
    EXPECT_EQ(index_settings.icons.front().entry_pattern, "*^^DIRECTORY^^");
    EXPECT_EQ(index_settings.alt_texts.front().entry_pattern, "*^^DIRECTORY^^");
    register_alt_text(match_by_name, "DIR", "**DIRECTORY**", "/", out);
    EXPECT_EQ(index_settings.alt_texts.front().entry_pattern, "*^^DIRECTORY^^");
    // Only names have the keyword.
    register_icon(match_by_type, "/icons/x.svg", "**DIRECTORY**", "/", out);
    EXPECT_EQ(index_settings.icons.front().entry_pattern, "**DIRECTORY**");

    // The type item registered last is now at the front of the icons, but a lookup limited to
    // names passes over it and reaches the folder icon.
    EXPECT_EQ(text_or_none(lookup_index_item(IndexList::icons, directory_icon_name, true)),
              "/icons/folder.svg");
    EXPECT_EQ(text_or_none(lookup_index_item(IndexList::alt_texts, directory_icon_name, true)), "DIR");
}

TEST_F(IndexSettingsTest, LookupByNameFollowsListOrderAndDirectories) {
    register_icon(match_by_name, "/icons/text.gif", ".txt", "/", out);
    register_icon(match_by_name, "/icons/text.gif", "README", "/", out);
    register_icon(match_by_name, "/icons/old.gif", ".gif", "/", out);
    register_icon(match_by_name, "/icons/new.gif", ".gif", "/", out);
    register_icon(match_by_name, "/icons/sub.gif", ".txt", "/docs/sub/", out);
    register_icon(match_by_name, "/icons/blank.gif", "^^BLANKICON^^", "/docs/sub/", out);
    struct Case {
        std::string_view path;
        std::string icon;
    } const cases[] = {
        {"C:/quillsrv/docs/a.txt", "/icons/text.gif"},
        {"C:/quillsrv/docs/NOREADME", "/icons/text.gif"},
        {"/docs/README", "/icons/text.gif"},
        {"/docs/README.txt", "/icons/text.gif"},
        {"/docs/a.gif", "/icons/new.gif"},
        {"/docs/sub/a.txt", "/icons/sub.gif"},
        {"/docs/sub/deeper/a.txt", "/icons/sub.gif"},
        {"/docs/subway/a.txt", "/icons/text.gif"},
        {"/docs/a.html", "(none)"},
        // Special names hold in every directory.
        {"^^BLANKICON^^", "/icons/blank.gif"},
        {"/docs/^^BLANKICON^^", "(none)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text_or_none(lookup_index_item(IndexList::icons, c.path, false)), c.icon) << c.path;
        // Only name items are registered, so limiting the lookup to names must not change the
        // answer.
        EXPECT_EQ(text_or_none(lookup_index_item(IndexList::icons, c.path, true)), c.icon) << c.path;
    }
    // A later server-wide line beats the earlier directory item as well.
    register_icon(match_by_name, "/icons/last.gif", "*.txt", "/", out);
    EXPECT_EQ(text_or_none(lookup_index_item(IndexList::icons, "/docs/sub/a.txt", false)), "/icons/last.gif");
}

TEST_F(IndexSettingsTest, LookupByTypeAndEncoding) {
    // The extension may be given with or without its dot, as this line and the next show.
    add_type(".gif", "image/gif", out);
    add_encoding("gz", "x-gzip", out);
    register_icon(match_by_encoding, "/icons/compressed.gif", "x-*", "/", out);
    register_icon(match_by_type, "/icons/image.gif", "image/*", "/", out);
    register_alt_text(match_by_type, "IMG", "image/*", "/", out);
    struct Case {
        std::string_view path;
        std::string icon, alt;
    } const cases[] = {
        {"/docs/x.gif", "/icons/image.gif", "IMG"},
        {"/docs/x.gif.gz", "/icons/compressed.gif", "(none)"},
        {"/docs/x.txt", "(none)", "(none)"},
    };
    // "x.gif.gz" has the type image/gif as well as an encoding, yet it gets the compressed icon
    // although the image item is newer, and no alternative text. An encoded file is thus matched
    // by its encoding, not by its type.
    for (const Case& c : cases) {
        EXPECT_EQ(text_or_none(lookup_index_item(IndexList::icons, c.path, false)), c.icon) << c.path;
        EXPECT_EQ(text_or_none(lookup_index_item(IndexList::alt_texts, c.path, false)), c.alt) << c.path;
        // Directories and special names look up names only.
        EXPECT_EQ(lookup_index_item(IndexList::icons, c.path, true), std::nullopt) << c.path;
    }
    // The MIME lookup leaves its result in the request.
    request.content_encoding = "stale";
    // Called only for its effect on request; the stale encoding set above shows that the old value
    // is replaced.
    lookup_index_item(IndexList::icons, "/docs/y.gif.gz", false);
    EXPECT_EQ(request.content_type, "image/gif");
    EXPECT_EQ(request.content_encoding, "x-gzip");
}

TEST_F(IndexSettingsTest, HeaderAndReadmeNamesByDirectory) {
    register_header_file("HEADER", "/", out);
    register_readme_file("README", "/", out);
    register_readme_file("LIESMICH", "/docs/de/", out);
    EXPECT_EQ(text_or_none(lookup_index_item(IndexList::headers, "/docs/de/", false)), "HEADER");
    EXPECT_EQ(text_or_none(lookup_index_item(IndexList::readmes, "/docs/de/", false)), "LIESMICH");
    EXPECT_EQ(text_or_none(lookup_index_item(IndexList::readmes, "/docs/", false)), "README");
    EXPECT_EQ(lookup_index_item(IndexList::descriptions, "/docs/", false), std::nullopt);
}

// Words are matched without regard to case and unknown ones are skipped. "None" drops the bits
// gathered so far but not later ones: "FancyIndexing None ScanHTMLTitles" leaves 0x04.
TEST_F(IndexSettingsTest, ParseIndexOptionWords) {
    struct Case {
        std::string_view words;
        int bits;
    } const cases[] = {
        {"", 0},
        {"FancyIndexing", 0x01},
        {"fancyindexing ICONSARELINKS", 0x03},
        {"ScanHTMLTitles SuppressLastModified SuppressSize SuppressDescription", 0x3C},
        {"FancyIndexing None ScanHTMLTitles", 0x04},
        {"FancyIndexing IconsAreLinks None", 0},
        {"Bogus FancyIndexing on", 0x01},
    };
    for (const Case& c : cases) {
        SetUp();
        parse_index_option_words(c.words, "/", out);
        // Even an empty word list must register an item, with no bits set.
        ASSERT_FALSE(index_settings.options.empty()) << c.words;
        // An option item keeps its bits in item_kind, the field that holds the kind of match in
        // other items.
        EXPECT_EQ(index_settings.options.front().item_kind, c.bits) << c.words;
        EXPECT_EQ(index_flags_for("/docs/"), c.bits) << c.words;
    }
}

TEST_F(IndexSettingsTest, IndexFlagsTakeTheNewestMatchingItem) {
    EXPECT_EQ(index_flags_for("/docs/"), 0);
    register_index_flags(0, "/", out);
    EXPECT_EQ(index_flags_for("/docs/"), 0);
    register_index_flags(index_fancy, "/", out);  // FancyIndexing on
    EXPECT_EQ(index_flags_for("/docs/"), index_fancy);
    parse_index_option_words("IconsAreLinks", "/", out);
    // The newer item replaces the older one instead of adding to it: the fancy bit set before is
    // gone.
    EXPECT_EQ(index_flags_for("/docs/"), index_icons_are_links);
    parse_index_option_words("FancyIndexing SuppressSize", "/docs/sub/", out);
    EXPECT_EQ(index_flags_for("/docs/sub/"), index_fancy | index_suppress_size);
    EXPECT_EQ(index_flags_for("/docs/sub/deeper/"), index_fancy | index_suppress_size);
    EXPECT_EQ(index_flags_for("/docs/"), index_icons_are_links);
}

TEST_F(IndexSettingsTest, EntryIsIgnored) {
    register_ignore_pattern("*~", "/", out);
    register_ignore_pattern(".??*", "/", out);
    register_ignore_pattern("README", "/", out);
    register_ignore_pattern("*/secret/*", "/docs/", out);
    register_ignore_pattern("core", "/docs/sub/", out);
    struct Case {
        std::string_view path;
        bool ignored;
    } const cases[] = {
        {"/docs/notes~", true},
        {"/docs/notes", false},
        {"/docs/.htaccess", false},  // '.??*' is matched against the whole path
        {"/docs/README", true},
        {"/docs/NOREADME", true},
        {"/docs/README.html", false},
        {"/docs/secret/x", true},
        {"/www/secret/x", false},
        {"/docs/sub/core", true},
        {"/docs/core", false},
    };
    for (const Case& c : cases) EXPECT_EQ(entry_is_ignored(c.path), c.ignored) << c.path;
    // Clearing must empty the ignore list too, so a path hidden above becomes visible again.
    clear_index_settings();
    EXPECT_FALSE(entry_is_ignored("/docs/notes~"));
}

}  // namespace
}  // namespace quillsrv
