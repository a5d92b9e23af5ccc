// Tests of the MIME table: the types file, the bucket order and the lookup.
#include "config/mime_types.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "config/config_reader.h"
#include "config/config_test_support.h"
#include "config/resource_config.h"
#include "config/server_config.h"
#include "request/request_state.h"
#include "util/strings.h"

namespace quillsrv {
namespace {

using ::testing::ExitedWithCode;

struct MimeTypesTest : ::testing::Test {
    TempRoot root;

    void SetUp() override {
        server_settings = ServerSettings{};
        server_settings.types_config_path = root.path("conf/mime.typ");
        resource_settings = ResourceSettings{};
        mime_table = MimeTable{};
        request = RequestState{};
    }
    void read(std::string_view text) {
        root.write("conf/mime.typ", text);
        init_mime();
    }
};

std::string bucket_keys(std::size_t bucket) {
    std::string keys;
    for (const MimeEntry& entry : mime_bucket(bucket)) {
        if (!keys.empty()) keys += ' ';
        keys += entry.key;
    }
    return keys;
}

TEST_F(MimeTypesTest, InsertionKeepsABucketsFirstEntryFirst) {
    struct Case {
        std::initializer_list<std::string_view> keys;
        std::string_view order;
    } const cases[] = {
        {{"bb"}, "bb"},
        {{"bb", "ba"}, "ba bb"},   // one entry not smaller: the new one goes in front
        {{"ba", "bb"}, "ba bb"},
        {{"bb", "bc", "ba"}, "bb ba bc"},  // two entries: the first stays first
        {{"bd", "bb", "bc", "ba", "be"}, "bb ba bc bd be"},
    };
    for (const Case& c : cases) {
        mime_table = MimeTable{};
        for (std::string_view key : c.keys) insert_extension({keep_mime_text(key), "t"});
        EXPECT_EQ(bucket_keys(1), c.order) << c.order;
    }
}

TEST_F(MimeTypesTest, TheTypesFileOrdersBucketsByTheInsertionRule) {
    // The same keys, inserted one by one and read from a file, give the
    // same bucket, types included.
    struct Case {
        std::string_view file, order;
    } const cases[] = {
        {"a/1 bd\na/2 bb bc\na/3 ba bb\n", "bb:a/2 ba:a/3 bb:a/3 bc:a/2 bd:a/1"},
        {"a/1 bb\na/2 ba\na/3 bc bb ba\n", "ba:a/2 ba:a/3 bb:a/3 bb:a/1 bc:a/3"},
        {"a/1 BZ by\na/2 Bx\n", "by:a/1 bx:a/2 bz:a/1"},
        {"a/1 b\n", "b:a/1"},
    };
    auto bucket_with_types = [] {
        std::string text;
        for (const MimeEntry& entry : mime_bucket(1)) {
            if (!text.empty()) text += ' ';
            text.append(entry.key).append(":").append(entry.value);
        }
        return text;
    };
    for (const Case& c : cases) {
        read(c.file);
        EXPECT_EQ(bucket_with_types(), c.order) << c.file;

        mime_table = MimeTable{};
        std::string_view file = c.file;
        while (!file.empty()) {
            std::string_view line = take_word(file, '\n');
            std::string_view type = take_word(line, ' ');
            while (!line.empty()) {
                std::string key(take_word(line, ' '));
                lowercase_in_place(key);
                insert_extension({keep_mime_text(key), keep_mime_text(type)});
            }
        }
        EXPECT_EQ(bucket_with_types(), c.order) << c.file;
    }
}

// Every bucket's keys and types, one bucket a line.
std::string table_text() {
    std::string text;
    for (std::size_t b = 0; b < mime_bucket_count; ++b) {
        text += std::to_string(b) + ":";
        for (const MimeEntry& entry : mime_bucket(b))
            text.append(" ").append(entry.key).append("=").append(entry.value);
        text += "\n";
    }
    return text;
}

// The table of the types file at `path` built the long way: every line read
// byte by byte, its words cut with take_config_word and each extension
// inserted on its own.
std::string table_read_the_long_way(const std::string& path) {
    mime_table = MimeTable{};
    InputFile in;
    EXPECT_TRUE(open_input(in, path));
    std::string line;
    while (!read_config_line_bytewise(line, config_line_size, in)) {
        if (is_skipped_line(line)) continue;
        std::string_view rest = line;
        std::string_view type = keep_mime_text(take_config_word(rest));
        while (!rest.empty()) {
            std::string key(take_config_word(rest));
            lowercase_in_place(key);
            insert_extension({keep_mime_text(key), type});
        }
    }
    close_input(in);
    return table_text();
}

TEST_F(MimeTypesTest, TheTableEqualsTheOneReadTheLongWay) {
    // Lines the quick way reads, lines it leaves to the line reader, and
    // lines that are cut.
    std::vector<std::string> files = {
        "text/html html HTM\r\nimage/gif\tgif  GIF\n",
        "a/b x\\ y z\na/c p\\\tq\n",              // blanks kept by a backslash
        "a/b x\ry z\na/c p\x04q r\na/d \vs t\f\n",  // CR, the byte 4, VT and FF inside
        "#" + std::string(260, '-') + " a/b cut\n",   // the rest of a long comment is a line
        "a/b " + std::string(251, 'x') + " yy zz\n",  // the cut falls in an extension
        "a/b xx\n  # indented comment\n\n a/c\na/d dd",  // a last line without LF is not read
    };
    // ... and generated files, some longer than a read block.
    std::mt19937 random(3);
    static constexpr std::string_view pieces[] = {
        "text/plain", "a/b", "txt", "TXT", "Md", "zz", "z", "1st", "_x", "#", "\\", " ", "\t",
        "        ", "\r", "\x04", "\v", "\xe9", "\n"};
    std::uniform_int_distribution<std::size_t> piece(0, std::size(pieces) - 1);
    for (int f = 0; f < 60; ++f) {
        std::string file;
        const int lines = f % 10 == 0 ? 3000 : 30;
        for (int l = 0; l < lines; ++l) {
            for (int n = static_cast<int>(random() % 24); n > 0; --n) {
                file += pieces[piece(random)];
                file += ' ';
            }
            file += "\n";
        }
        files.push_back(file);
    }
    for (const std::string& file : files) {
        const std::string path = root.write("conf/mime.typ", file);
        init_mime();
        const std::string quick = table_text();
        EXPECT_EQ(quick, table_read_the_long_way(path)) << file.substr(0, 200);
    }
}

TEST_F(MimeTypesTest, TheFirstLookupReadsTheFileAsTheTableWould) {
    // The first extension looked up is read from the file's lines without
    // the table; its answer must be the table's, for every order in which
    // keys of one bucket (some equal, in other cases) can come.
    std::mt19937 random(5);
    static constexpr std::string_view keys[] = {"ba", "bb", "BB", "bc", "b", "bba", "Ba", "x"};
    std::uniform_int_distribution<std::size_t> key(0, std::size(keys) - 1);
    for (int f = 0; f < 400; ++f) {
        std::string file;
        for (int l = static_cast<int>(random() % 6); l >= 0; --l) {
            file += "t/" + std::to_string(l);
            for (int n = static_cast<int>(random() % 3); n >= 0; --n) file += std::string(" ") + std::string(keys[key(random)]);
            file += l % 3 == 0 ? "\r\n" : "\n";
        }
        for (std::string_view name : {"f.bb", "f.BA", "f.b", "f.bc", "f.bba", "f.x", "f.bd"}) {
            read(file);
            request.content_type.clear();
            find_file_type(name, false);
            const std::string scanned = request.content_type;
            find_file_type(name, false);  // answered again as the first time
            EXPECT_EQ(request.content_type, scanned);
            find_file_type("other.zz", false);  // a second extension: the table is made
            find_file_type(name, false);
            EXPECT_EQ(scanned, request.content_type) << file << name;
        }
    }
}

TEST_F(MimeTypesTest, ExtensionsGoToTheBucketOfTheirFirstLetter) {
    read("# types\ntext/html html HTM\nimage/gif gif\ntext/x-a 1st .dot _u\napplication/octet-stream\n\n"
         "  # indented\nzz/zz Zip\n");
    EXPECT_EQ(bucket_keys(mime_bucket_of("h")), "htm html");
    EXPECT_EQ(bucket_keys(mime_bucket_of("G")), "gif");
    EXPECT_EQ(bucket_keys(mime_bucket_of("z")), "zip");
    EXPECT_EQ(bucket_keys(other_bucket), ".dot 1st _u");
    EXPECT_EQ(mime_bucket_of(""), other_bucket);
    EXPECT_EQ(mime_bucket_of("a"), 0u);
    EXPECT_EQ(mime_bucket_of("Zz"), 25u);
    for (std::string_view next_to_letters : {"@", "[", "`", "{", "\xc1", "\xe1"})
        EXPECT_EQ(mime_bucket_of(next_to_letters), other_bucket) << next_to_letters;
    std::size_t total = 0;
    for (std::size_t b = 0; b < mime_bucket_count; ++b) total += mime_bucket(b).size();
    EXPECT_EQ(total, 7u);
}

TEST_F(MimeTypesTest, AnExtensionListedTwice) {
    struct Case {
        std::string_view file, name, expected;
    } const cases[] = {
        {"a/1 bb\na/2 bb\n", "x.bb", "a/2"},  // the later line wins
        {"a/1 BB\na/2 bb\n", "x.bb", "a/2"},
        {"a/1 bc\na/2 bd\na/3 bd\n", "x.bd", "a/3"},
        {"a/1 bd\na/2 bc\na/3 bd\n", "x.bd", "a/3"},
        // ... unless the earlier entry is the first of a bucket of two or more
        {"a/1 bb\na/2 bc\na/3 bb\n", "x.bb", "a/1"},
        {"a/1 bb\na/2 bb\na/3 bb\n", "x.bb", "a/2"},
    };
    for (const Case& c : cases) {
        read(c.file);
        find_file_type(c.name, false);
        EXPECT_EQ(request.content_type, c.expected) << c.file;
    }
}

TEST_F(MimeTypesTest, FindFileType) {
    read("text/html html HTM\nimage/gif gif\napplication/x-tar tar\ntext/plain txt\n");
    add_encoding("gz", "x-gzip", standard_error);
    add_encoding("Z", "x-compress", standard_error);
    add_encoding(".bz2", "x-never", standard_error);
    add_type(".shtml", parsed_type, standard_error);
    add_type("cgi", "old/cgi", standard_error);
    add_type("cgi", cgi_type, standard_error);
    add_type("Makefile", "text/x-make", standard_error);
    struct Case {
        std::string_view name;
        std::string_view type;
        std::string_view encoding;
    } const cases[] = {
        {"A.HTM", "text/html", ""},
        {"/docs/readme", "text/html", ""},
        {"/docs/a.tar.gz", "application/x-tar", "x-gzip"},
        {"a.gz.Z", "text/html", "x-compress, x-gzip"},
        {"a.txt.Z.gz", "text/plain", "x-gzip, x-compress"},
        {"a.GZ", "text/html", ""},
        {"a.gz.txt", "text/plain", ""},
        {"a.bz2", "text/html", ""},
        {"x.shtml", parsed_type, ""},
        {"X.SHTML", parsed_type, ""},
        {"x.shtml.gz", parsed_type, "x-gzip"},
        {"s.cgi", cgi_type, ""},
        {"xcgi", cgi_type, ""},
        {"/src/GNUmakefile", "text/x-make", ""},
        {"/docs/rel1.2/readme", "text/html", ""},
        {"a.", "text/html", ""},
        {".gz", "text/html", "x-gzip"},
        {"/img/Photo.GIF", "image/gif", ""},
    };
    for (const Case& c : cases) {
        request.content_type.clear();
        request.content_encoding.clear();
        find_file_type(c.name, true);
        EXPECT_EQ(request.content_type, c.type) << c.name;
        EXPECT_EQ(request.content_encoding, c.encoding) << c.name;
    }
    request.content_encoding = "kept";
    find_file_type("a.tar.gz", false);
    EXPECT_EQ(request.content_type, "application/x-tar");
    EXPECT_EQ(request.content_encoding, "kept");
}

TEST_F(MimeTypesTest, AnEmptyFileLeavesRulesAndTheDefault) {
    add_type("html", "stale/rule", standard_error);
    read("");
    EXPECT_TRUE(mime_table.type_rules.empty());
    resource_settings.default_type = "text/plain";
    find_file_type("a.html", false);
    EXPECT_EQ(request.content_type, "text/plain");
    add_type(".html", "text/html", standard_error);
    find_file_type("a.html", false);
    EXPECT_EQ(request.content_type, "text/html");
}

TEST_F(MimeTypesTest, TheFileOpenedWithTheConfigurationCounts) {
    // Entries are read at the first lookup, from the file opened with the
    // configuration: one moved over it or its removal in between change
    // nothing.
    read("text/html html\nimage/gif GIF gif\n");
    root.write("conf/new.typ", "text/plain html\n");
    std::filesystem::rename(root.path("conf/new.typ"), root.path("conf/mime.typ"));
    find_file_type("a.HTML", false);
    EXPECT_EQ(request.content_type, "text/html");
    read("text/html html\nimage/gif GIF gif\n");
    std::filesystem::remove(root.path("conf/mime.typ"));
    find_file_type("b.gif", false);
    EXPECT_EQ(request.content_type, "image/gif");
    EXPECT_EQ(bucket_keys(mime_bucket_of("g")), "gif gif");
    // A reading whose entries were never needed leaves no descriptor open.
    root.write("conf/mime.typ", "text/plain txt\n");
    read("text/plain txt\n");
    const int kept = mime_table.source;
    read("text/plain txt\n");
    EXPECT_NE(mime_table.source, -1);
    EXPECT_EQ(mime_table.source, kept);
}

TEST_F(MimeTypesTest, TheDemoTypesFile) {
    // Found beside the sources; the build passes this file's full path.
    std::filesystem::path demo = std::filesystem::path(__FILE__).parent_path() / "../../demo/conf/mime.typ";
    if (!std::filesystem::exists(demo)) GTEST_SKIP() << "no demo types file at " << demo;
    server_settings.types_config_path = demo.string();
    init_mime();
    struct Case {
        std::string_view name, type;
    } const cases[] = {
        {"/cgi-bin/env.cgi", cgi_type},   {"/docs/news.SHTML", parsed_type}, {"index.HTML", "text/html"},
        {"a.htm", "text/html"},           {"site.css", "text/css"},          {"app.js", "application/javascript"},
        {"data.json", "application/json"}, {"logo.png", "image/png"},        {"paper.pdf", "application/pdf"},
        {"font.woff2", "font/woff2"},     {"clip.mp4", "video/mp4"},         {"song.mp3", "audio/mpeg"},
        {"src.tar", "application/x-tar"}, {"notes.txt", "text/plain"},       {"unknown.qqq", "text/html"},
    };
    for (const Case& c : cases) {
        find_file_type(c.name, false);
        EXPECT_EQ(request.content_type, c.type) << c.name;
    }
}

TEST_F(MimeTypesTest, MissingFileEndsTheProcess) {
    server_settings.types_config_path = root.path("conf/none.typ");
    EXPECT_EXIT(init_mime(), ExitedWithCode(1),
                "^" + literal_regex("quillsrv: could not open mime types file " + root.path("conf/none.typ")) +
                    "\nfopen: [^\n]+\n$");
}

}  // namespace
}  // namespace quillsrv
