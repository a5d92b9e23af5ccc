// Tests of the resource configuration reader and the alias tables.
#include "config/resource_config.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "config/config_test_support.h"
#include "config/mime_types.h"
#include "config/server_config.h"
#include "listing/index_settings.h"
#include "request/request_state.h"

namespace quillsrv {
namespace {

using ::testing::ExitedWithCode;

// Writes small resource files into a temporary server root, runs the reader on them and checks
// what lands in the global settings, alias, type and listing tables. Those globals are the shared
// state: the fixture resets them before a test, and loops whose rows add to a table reset them
// again for every row. Lines that end the process run inside EXPECT_EXIT, in a child process, so
// the test process keeps its own state and goes on to the next row.
struct ResourceConfigTest : ::testing::Test {
    TempRoot root;

    // Also called by hand inside loops, so it must be repeatable within one test. The temporary
    // root is a member and stays the same across those calls; only the globals start afresh.
    void SetUp() override {
        server_settings = ServerSettings{};
        server_settings.server_root = root.path();
        server_settings.resource_config_path = root.path("conf/srm.cnf");
        resource_settings = ResourceSettings{};
        alias_table = AliasTable{};
        mime_table = MimeTable{};
        request = RequestState{};
        clear_index_settings();
        // The rows that say "DocumentRoot @/www" need this directory, because a document root that
        // is not a directory ends the process.
        root.make_directory("www");
    }
    // Writes the resource file ("@" standing for the server root) and reads it.
    void read(std::string_view text) {
        // The name written here must match resource_config_path from SetUp. A test that points the
        // setting elsewhere, or expects the process to end, calls the parser itself.
        root.write("conf/srm.cnf", text);
        parse_resource_config(standard_error);
    }
};

// Documents join to the document root in force when their line is read: with DocumentRoot @/www
// first, "icons/" becomes "@/www/icons/", but with the two lines swapped it stays under the
// default /quillsrv/docs. Both script kinds join to the server root even after a DocumentRoot
// line. A drive prefix such as "C:/" counts as absolute, and words after the second are ignored.
TEST_F(ResourceConfigTest, AliasTargetsAreJoinedToTheirBase) {
    struct Case {
        std::string_view text;
        // "@" is expanded before comparing, since the temporary root is known only at run time.
        std::string_view real_name;
        int kind;
    } const cases[] = {
        {"Alias /icons/ icons/\n", "/quillsrv/docs/icons/", alias_document},
        {"DocumentRoot @/www\nAlias /icons/ icons/\n", "@/www/icons/", alias_document},
        {"Alias /icons/ icons/\nDocumentRoot @/www\n", "/quillsrv/docs/icons/", alias_document},
        {"alias /d data extra words\n", "/quillsrv/docs/data", alias_document},
        {"Alias /d C:/data/\n", "C:/data/", alias_document},
        {"ScriptAlias /cgi-bin/ cgi-bin/\n", "@/cgi-bin/", alias_script},
        {"ScriptAlias /cgi-bin/ /usr/lib/cgi/\n", "/usr/lib/cgi/", alias_script},
        {"DocumentRoot @/www\nOldScriptAlias /old/ old\n", "@/old", alias_old_script},
    };
    for (const Case& c : cases) {
        // The reader appends to the alias table without emptying it, so without this reset the
        // second row would find two aliases and fail the size check. It also puts the default
        // document root back.
        SetUp();
        read(c.text);
        // ASSERT rather than EXPECT, because the next lines index element 0; a failure here leaves
        // the whole test, later rows included.
        ASSERT_EQ(alias_table.aliases.size(), 1u) << c.text;
        EXPECT_EQ(alias_table.aliases[0].real_name, root.expand(c.real_name)) << c.text;
        EXPECT_EQ(alias_table.aliases[0].kind, c.kind) << c.text;
    }
}

TEST_F(ResourceConfigTest, EntriesKeepTheOrderOfTheLines) {
    // An entry put in before reading shows whether the reader clears the table; it has to survive
    // as element 0.
    alias_table.aliases.push_back({"/kept/", "/k/", alias_document});
    // Alias and ScriptAlias share one table in line order, while Redirect fills its own, so the
    // four lines give two new aliases and two redirects. The first target also shows that ftp URLs
    // are accepted.
    read("Alias /a/ /x/\nScriptAlias /b/ /y/\nRedirect /old ftp://h/new\nRedirect /o2 http://h2/\n");
    ASSERT_EQ(alias_table.aliases.size(), 3u);
    EXPECT_EQ(alias_table.aliases[0].fake_name, "/kept/");  // the loader, not the reader, empties the tables
    EXPECT_EQ(alias_table.aliases[1].fake_name, "/a/");
    EXPECT_EQ(alias_table.aliases[2].fake_name, "/b/");
    ASSERT_EQ(alias_table.redirects.size(), 2u);
    EXPECT_EQ(alias_table.redirects[0].fake_name, "/old");
    EXPECT_EQ(alias_table.redirects[0].target_url, "ftp://h/new");
    EXPECT_EQ(alias_table.redirects[1].target_url, "http://h2/");
}

TEST_F(ResourceConfigTest, AppendStopsAtTheTableSize) {
    // Fills both tables to exactly 20 entries; every one of these calls must succeed, the 20th
    // included.
    for (std::size_t i = 0; i < alias_table_size; ++i) {
        EXPECT_TRUE(append_alias("/a/", "/b/", alias_document));
        EXPECT_TRUE(append_redirect("/a", "http://h/"));
    }
    // The 21st entry is refused through the return value. The size checks below make sure that the
    // refused entry was not added all the same.
    EXPECT_FALSE(append_alias("/a/", "/b/", alias_document));
    EXPECT_FALSE(append_redirect("/a", "http://h/"));
    EXPECT_EQ(alias_table.aliases.size(), alias_table_size);
    EXPECT_EQ(alias_table.redirects.size(), alias_table_size);
}

// The rows run without SetUp between them, so each depends on the reader restoring the defaults
// first. The last row shows it: directory_index must be "index.html" again although an earlier row
// left it empty. A keyword without a word stores an empty string, not the default, and of two
// lines for one keyword the later wins.
TEST_F(ResourceConfigTest, SingleValuedKeywords) {
    // Planted so that the first row, an empty file, passes only if reading itself puts "text/html"
    // back.
    resource_settings.default_type = "stale/type";
    struct Case {
        std::string_view text;
        // A function rather than a value, because the field must be read after the row's text has
        // been parsed. Lambdas without captures convert to this pointer type.
        std::string (*field)();
        std::string_view expected;
    } const cases[] = {
        {"", [] { return resource_settings.default_type; }, "text/html"},
        {"", [] { return resource_settings.access_file_name; }, "htaccess"},
        {"DirectoryIndex welcome.html\n", [] { return resource_settings.directory_index; }, "welcome.html"},
        {"DirectoryIndex\n", [] { return resource_settings.directory_index; }, ""},
        {"DefaultType text/plain\ndefaulttype text/x-a b\n", [] { return resource_settings.default_type; }, "text/x-a"},
        {"AccessFileName .acl\n", [] { return resource_settings.access_file_name; }, ".acl"},
        {"DocumentRoot @/www\n", [] { return resource_settings.document_root; }, "@/www"},
        {"DefaultIcon /icons/blank.gif\n", [] { return resource_settings.default_icon; }, "/icons/blank.gif"},
        {"UserDir DISABLED\nUserDir public\n", [] { return resource_settings.directory_index; }, "index.html"},
    };
    for (const Case& c : cases) {
        read(c.text);
        EXPECT_EQ(c.field(), root.expand(c.expected)) << c.text;
    }
}

TEST_F(ResourceConfigTest, TypeAndEncodingRulesReachTheMimeTable) {
    // One extension is written with its dot and the other without; both forms have to match.
    read("AddType text/plain .c\nAddEncoding x-gzip gz\n");
    // Two suffixes of one name are used: "gz" gives the encoding, then ".c" gives the type. The
    // results arrive in the global request, which SetUp cleared.
    find_file_type("/src/a.c.gz", true);
    EXPECT_EQ(request.content_type, "text/plain");
    EXPECT_EQ(request.content_encoding, "x-gzip");
}

// The flag rows expect sums of 1 for fancy indexing, 2 for icons as links and 4 for scanned
// titles. A later line replaces the flags of an earlier one: "FancyIndexing on" followed by
// IconsAreLinks gives 2, not 3. Within one line None clears what came before it, so FancyIndexing
// None ScanHTMLTitles gives 4. AddDescription takes only the first name after the closing quote,
// and icon names match as suffixes, so README also finds NOREADME.
TEST_F(ResourceConfigTest, ListingKeywordsRegisterForEveryDirectory) {
    struct Case {
        std::string_view text;
        // Turns the looked-up state into text so that flags, counts and strings fit one table; "-"
        // stands for no match.
        std::string (*lookup)();
        std::string_view expected;
    } const cases[] = {
        {"", [] { return std::to_string(index_flags_for("/any/dir")); }, "0"},
        {"fancyindexing on\n", [] { return std::to_string(index_flags_for("/any/dir")); }, "1"},
        {"FancyIndexing on\nFancyIndexing off\n", [] { return std::to_string(index_flags_for("/d")); }, "0"},
        {"FancyIndexing on\nIndexOptions IconsAreLinks\n", [] { return std::to_string(index_flags_for("/d")); }, "2"},
        {"IndexOptions FancyIndexing None ScanHTMLTitles\n", [] { return std::to_string(index_flags_for("/d")); },
         "4"},
        {"AddDescription \"The planet\" mars.gif\n",
         [] { return lookup_index_item(IndexList::descriptions, "/docs/mars.gif", true).value_or("-"); },
         "The planet"},
        {"AddDescription \"The planet\" mars.gif other.gif\n",
         [] { return lookup_index_item(IndexList::descriptions, "/docs/other.gif", true).value_or("-"); }, "-"},
        {"AddDescription ignored \"The planet\" mars.gif\n",
         [] { return lookup_index_item(IndexList::descriptions, "/docs/mars.gif", true).value_or("-"); },
         "The planet"},
        // No closing quote: the description runs to the end, for an empty name.
        {"AddDescription \"open mars.gif\n",
         [] { return lookup_index_item(IndexList::descriptions, "/docs/any", true).value_or("-"); },
         "open mars.gif"},
        {"AddIcon /icons/text.gif .txt README\n",
         [] { return lookup_index_item(IndexList::icons, "/docs/NOREADME", true).value_or("-"); }, "/icons/text.gif"},
        {"AddIcon /icons/a.gif\n",
         [] { return std::to_string(std::distance(index_settings.icons.begin(), index_settings.icons.end())); }, "0"},
        {"AddIconByType /icons/image.gif image/* text/*\n",
         [] {
             return std::to_string(std::distance(index_settings.icons.begin(), index_settings.icons.end())) + " " +
                    std::to_string(index_settings.icons.front().item_kind) + " " +
                    std::string(index_settings.icons.front().entry_pattern.value_or("-"));
         },
         "2 1 text/*"},
        {"AddIconByEncoding /icons/z.gif x-gzip\n",
         [] { return std::to_string(index_settings.icons.front().item_kind); }, "2"},
        {"AddAlt TXT .txt\n",
         [] { return lookup_index_item(IndexList::alt_texts, "/docs/a.txt", true).value_or("-"); }, "TXT"},
        {"AddAltByType IMG image/*\n",
         [] { return std::to_string(index_settings.alt_texts.front().item_kind); }, "1"},
        {"AddAltByEncoding ZIP x-gzip\n",
         [] { return std::to_string(index_settings.alt_texts.front().item_kind); }, "2"},
        {"IndexIgnore *~ README\n",
         [] {
             // One digit for each name: "a~" and "README" are ignored, while plain "a" is not,
             // which gives "110".
             return std::to_string(entry_is_ignored("/docs/a~")) + std::to_string(entry_is_ignored("/docs/README")) +
                    std::to_string(entry_is_ignored("/docs/a"));
         },
         "110"},
        {"ReadmeName README\n",
         [] { return lookup_index_item(IndexList::readmes, "/docs/sub/x", true).value_or("-"); }, "README"},
        {"HeaderName HEADER\n",
         [] { return lookup_index_item(IndexList::headers, "/docs/sub/x", true).value_or("-"); }, "HEADER"},
    };
    for (const Case& c : cases) {
        // Several rows count entries or look at front(), so entries left by an earlier row must be
        // gone.
        SetUp();
        read(c.text);
        EXPECT_EQ(c.lookup(), c.expected) << c.text;
    }
}

TEST_F(ResourceConfigTest, TheFirstOptionsEntryIsThePlainListingForSlash) {
    read("IndexOptions IconsAreLinks\n");
    const auto& options = index_settings.options;
    // One IndexOptions line leaves two entries, its own and the plain one the reader registers.
    // The newer stands in front, so the one registered first is reached with std::next; the ASSERT
    // guards that step.
    ASSERT_EQ(std::distance(options.begin(), options.end()), 2);
    EXPECT_EQ(std::next(options.begin())->item_kind, 0);
    EXPECT_EQ(std::next(options.begin())->dir_pattern, "/*");
}

// The value of FancyIndexing is case-sensitive, unlike the keyword: "ON" is refused. A Redirect
// target has to be a URL of an accepted form, so "/new" and "mailto:x" both fail.
TEST_F(ResourceConfigTest, SyntaxErrorsEndTheProcess) {
    std::string many_aliases, many_redirects;
    for (int i = 0; i < 21; ++i) {
        many_aliases += "Alias /a" + std::to_string(i) + "/ /b/\n";
        many_redirects += "Redirect /a" + std::to_string(i) + " http://h/\n";
    }
    const std::string_view script_alias = "ScriptAlias must be followed by a fakename, one space, then a realname.\n";
    const std::string_view redirect = "Redirect must be followed by a document, one space, then a URL.\n";
    struct Case {
        std::string text;
        int line;
        std::string_view message;
    } const cases[] = {
        {"Alias /x\n", 1, "Alias must be followed by a fakename, one space, then a realname.\n"},
        {"OldScriptAlias /x\n", 1, script_alias},
        {"# cgi\n\nScriptAlias\n", 3, script_alias},
        {"Redirect /old /new\n", 1, redirect},
        {"Redirect /old mailto:x\n", 1, redirect},
        {"Redirect /old\n", 1, redirect},
        {"AddType text/plain\n", 1, "AddType must be followed by a type, one space, then a file or extension.\n"},
        {"AddEncoding x-gzip\n", 1, "AddEncoding must be followed by a type, one space, then a file or extension.\n"},
        {"FancyIndexing ON\n", 1, "FancyIndexing must be on or off.\n"},
        {"FancyIndexing\n", 1, "FancyIndexing must be on or off.\n"},
        {"AddDescription The planet\n", 1, "AddDescription must have quotes around the description.\n"},
        {"DocumentRoot @/nowhere\n", 1, "@/nowhere is not a valid directory.\n"},
        {"DirectoryIndex a\nFancyIndex on\n", 2, "Unknown keyword FancyIndex.\n"},
        {many_aliases, 21, "Too many aliases: at most 20.\n"},
        {many_redirects, 21, "Too many redirects: at most 20.\n"},
    };
    for (const Case& c : cases) {
        root.write("conf/srm.cnf", c.text);
        std::string expected = "Syntax error on line " + std::to_string(c.line) + " of " +
                               server_settings.resource_config_path + ":\n" + root.expand(c.message);
        // The pattern is anchored at both ends, so the message must be all that the child writes
        // to standard error. Since the parse happens in the child, no row can affect the next and
        // SetUp is not repeated.
        EXPECT_EXIT(parse_resource_config(standard_error), ExitedWithCode(1), "^" + literal_regex(expected) + "$")
            << c.text;
    }
}

TEST_F(ResourceConfigTest, MissingFileEndsTheProcess) {
    // Names a file that is not created, so opening it fails before any line is read.
    server_settings.resource_config_path = root.path("conf/none.cnf");
    // The reason after "fopen: " comes from the system and differs between platforms, so that part
    // is a real pattern: some text up to the end of the line.
    EXPECT_EXIT(parse_resource_config(standard_error), ExitedWithCode(1),
                "^" + literal_regex("quillsrv: could not open document config. file " + root.path("conf/none.cnf")) +
                    "\nfopen: [^\n]+\n$");
}

}  // namespace
}  // namespace quillsrv
