// Tests of the load order of the four configuration files.
#include "config/loader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "config/access_config.h"
#include "config/config_reader.h"
#include "config/config_test_support.h"
#include "config/mime_types.h"
#include "config/resource_config.h"
#include "config/server_config.h"
#include "listing/index_settings.h"
#include "request/request_state.h"

namespace quillsrv {
namespace {

using ::testing::ExitedWithCode;

// The loaded settings are globals, so each test first puts them back to their defaults and writes
// four small files that load without an error.
struct LoaderTest : ::testing::Test {
    TempRoot root;

    void SetUp() override {
        server_settings = ServerSettings{};
        server_settings.server_root = root.path();
        server_settings.config_path = root.path("conf/httpd.cnf");
        resource_settings = ResourceSettings{};
        alias_table = AliasTable{};
        mime_table = MimeTable{};
        request = RequestState{};
        clear_index_settings();
        root.write("conf/httpd.cnf", "# server\nPort 8080\n");
        root.write("conf/mime.typ", "text/html html\ntext/plain txt\n");
        root.write("conf/srm.cnf", "# resources\n");
        root.write("conf/access.cnf", "# access\n");
    }

    // A fresh root with `file` written from `text`, or removed when the
    // text is empty.
    void start_with(std::string_view file, std::string_view text) {
        // SetUp rewrites the four files and resets the tables, but the directory itself is the
        // same one: a further file made by an earlier case would still be there.
        SetUp();
        if (text.empty())
            std::filesystem::remove(root.path(file));
        else
            root.write(file, text);
    }
};

// Shows the three ways files combine. DefaultType is a single value, so the access file, read
// last, wins. Redirects are appended, so both stay, the resource file's first. The AddType rule
// outlives the types file because init_mime runs before the resource file is read.
TEST_F(LoaderTest, LaterFilesOverrideEarlierOnes) {
    root.write("conf/srm.cnf",
               "DefaultType text/from-srm\nAddType text/x-rule txt\nRedirect /old http://srm/\n");
    root.write("conf/access.cnf",
               "<Directory />\nDefaultType text/from-access\nRedirect /old http://access/\n</Directory>\n");
    load_configuration(standard_error);
    EXPECT_EQ(server_settings.port, 8080);
    EXPECT_EQ(resource_settings.default_type, "text/from-access");
    // No encoding is registered for "txt", so the name stays whole; the rule "txt" then matches
    // its end, and the types file's text/plain is never looked up.
    find_file_type("/docs/a.txt", false);
    EXPECT_EQ(request.content_type, "text/x-rule");  // a rule beats the types file
    ASSERT_EQ(alias_table.redirects.size(), 2u);
    EXPECT_EQ(alias_table.redirects[0].target_url, "http://srm/");
    EXPECT_EQ(alias_table.redirects[1].target_url, "http://access/");
    EXPECT_EQ(section_table.size(), 1u);
}

TEST_F(LoaderTest, StartsFromEmptyTables) {
    append_alias("/stale/", "/s/", alias_document);
    append_redirect("/stale", "http://s/");
    // Rules are tried before the types file, so a leftover one would give a.html the type
    // stale/rule below.
    add_type("html", "stale/rule", standard_error);
    register_index_flags(index_fancy, "/", standard_error);
    root.write("conf/srm.cnf", "Alias /a/ /x/\n");
    load_configuration(standard_error);
    ASSERT_EQ(alias_table.aliases.size(), 1u);
    EXPECT_EQ(alias_table.aliases[0].fake_name, "/a/");
    EXPECT_TRUE(alias_table.redirects.empty());
    find_file_type("a.html", false);
    EXPECT_EQ(request.content_type, "text/html");
    EXPECT_EQ(index_flags_for("/docs"), 0);
}

TEST_F(LoaderTest, AnyBrokenFileEndsTheProcess) {
    struct Case {
        std::string_view file;
        std::string_view text;     // empty: the file is missing
        std::string_view message;  // the start of what standard error shows
    } const cases[] = {
        {"conf/httpd.cnf", "", "quillsrv: could not open server config. file @/conf/httpd.cnf\nfopen: "},
        {"conf/httpd.cnf", "Bogus 1\n", "Syntax error on line 1 of @/conf/httpd.cnf:\nUnknown keyword Bogus.\n"},
        {"conf/mime.typ", "", "quillsrv: could not open mime types file @/conf/mime.typ\nfopen: "},
        {"conf/srm.cnf", "", "quillsrv: could not open document config. file @/conf/srm.cnf\nfopen: "},
        {"conf/srm.cnf", "\nBogus 1\n", "Syntax error on line 2 of @/conf/srm.cnf:\nUnknown keyword Bogus.\n"},
        {"conf/access.cnf", "", "quillsrv: could not open access configuration file @/conf/access.cnf.\nfopen: "},
        {"conf/access.cnf", "Bogus 1\n", "Syntax error on line 1 of access config. file.\n"},
    };
    for (const Case& c : cases) {
        start_with(c.file, c.text);
        // EXPECT_EXIT runs the load in a child process, so the loop goes on after each end. No
        // failure action is set, so the process just ends with status 1. The pattern is tied to
        // the start of the output only, as the system's error text after "fopen: " is left open.
        EXPECT_EXIT(load_configuration(standard_error), ExitedWithCode(1),
                    "^" + literal_regex(root.expand(c.message)))
            << c.file << ": " << c.text;
    }
}

// The descriptors this process holds.
int open_descriptors() {
    int count = 0;
    // The iterator's own descriptor is counted too. That does no harm as long as only two results
    // of this function are compared.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// Past the file times' granularity, so that a change made now gives a file
// times it did not have.
void let_file_times_move() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

TEST_F(LoaderTest, ReadingAheadLeavesWhatALoadLeavesButTheTypesFile) {
    root.write("conf/srm.cnf", "DocumentRoot @\nRedirect /old http://srm/\n");
    // A margin of 0 accepts files written just before the reading; the default of two seconds
    // would refuse the ones SetUp has just made.
    ASSERT_TRUE(read_configuration_ahead(0));
    EXPECT_EQ(resource_settings.document_root, root.path());
    ASSERT_EQ(alias_table.redirects.size(), 1u);
    // Closed until a connection opens its own.
    EXPECT_EQ(mime_table.source, -1);
    EXPECT_TRUE(configuration_unchanged());
    // Must come before the lookup: with no source open, the scan would find no lines and a.txt
    // would get the default type.
    use_configuration_read_ahead();
    EXPECT_GE(mime_table.source, 0);
    find_file_type("a.txt", false);
    EXPECT_EQ(request.content_type, "text/plain");
}

TEST_F(LoaderTest, ReadingAheadRefusesWhatAConnectionWouldReportAndKeepsNoDescriptor) {
    struct Case {
        std::string_view file;
        std::string_view text;  // empty: the file is missing
    } const cases[] = {
        {"conf/httpd.cnf", ""},
        {"conf/httpd.cnf", "Bogus 1\n"},
        {"conf/httpd.cnf", "IdentityCheck maybe\n"},  // reported, and read on
        {"conf/mime.typ", ""},
        {"conf/srm.cnf", "DocumentRoot @/missing\n"},
        {"conf/access.cnf", "\n<Directory />\nOptions Bogus\n</Directory>\n"},
    };
    for (const Case& c : cases) {
        start_with(c.file, c.text);
        // Counted after the files are written, so that a difference can come only from the
        // reading.
        const int before = open_descriptors();
        // Most cases stop through the failure action, which throws. The IdentityCheck line is only
        // reported and read past, so it is the report count that makes the result false.
        EXPECT_FALSE(read_configuration_ahead(0)) << c.file << ": " << c.text;
        EXPECT_EQ(open_descriptors(), before) << c.file << ": " << c.text;
        // A refused reading empties the list of sources, and an empty list counts as changed.
        EXPECT_FALSE(configuration_unchanged());
        // Standard error is back, and the failure action too.
        EXPECT_EQ(standard_error.fd, 2);
        EXPECT_EQ(configuration_failure(), nullptr);
    }
}

TEST_F(LoaderTest, ReadingAheadRefusesFilesChangedJustBefore) {
    // With the default margin, a file whose times are later than two seconds before the start is
    // refused. SetUp wrote these a moment ago, so they fail although nothing is wrong in them.
    EXPECT_FALSE(read_configuration_ahead());
    EXPECT_FALSE(configuration_unchanged());
}

TEST_F(LoaderTest, EveryChangeOfAFileReadAheadIsSeen) {
    struct Case {
        const char* what;
        void (*change)(const TempRoot& root);
    } const cases[] = {
        {"the same number of bytes, the old modification time",
         [](const TempRoot& root) {
             // The new text differs only in the case of "srm", so the size stays the same, and the
             // modification time is put back. What still gives the change away is the file's
             // change time, which putting back the other one moves on.
             const std::string path = root.path("conf/srm.cnf");
             const auto size = std::filesystem::file_size(path);
             const auto modified = std::filesystem::last_write_time(path);
             root.write("conf/srm.cnf", "Redirect /old http://SRM/\nDocumentRoot @/docs\n");
             std::filesystem::last_write_time(path, modified);
             ASSERT_EQ(std::filesystem::file_size(path), size);
         }},
        {"replaced by another file",
         [](const TempRoot& root) {
             // The same text as SetUp's access file, so neither content nor size differs: the
             // rename puts another file, with its own times, under the old name.
             root.write("conf/new.cnf", "# access\n");
             ASSERT_EQ(std::rename(root.path("conf/new.cnf").c_str(), root.path("conf/access.cnf").c_str()), 0);
         }},
        {"removed", [](const TempRoot& root) { std::filesystem::remove(root.path("conf/httpd.cnf")); }},
        {"its DocumentRoot removed", [](const TempRoot& root) { std::filesystem::remove(root.path("docs")); }},
    };
    for (const Case& c : cases) {
        SetUp();
        // DocumentRoot needs the directory to exist during the reading, and SetUp does not make
        // it.
        root.make_directory("docs");
        root.write("conf/srm.cnf", "Redirect /old http://srm/\nDocumentRoot @/docs\n");
        ASSERT_TRUE(read_configuration_ahead(0)) << c.what;
        ASSERT_TRUE(configuration_unchanged()) << c.what;
        // Without the pause, the first case's rewrite could fall into the same clock step as the
        // original write and leave an equal change time, so the change would go unseen.
        let_file_times_move();
        c.change(root);
        EXPECT_FALSE(configuration_unchanged()) << c.what;
    }
}

}  // namespace
}  // namespace quillsrv
