// Tests of the load order of the four configuration files.
#include "config/loader.h"

#include <gtest/gtest.h>

#include <string>

#include "config/access_config.h"
#include "config/config_test_support.h"
#include "config/mime_types.h"
#include "config/resource_config.h"
#include "config/server_config.h"
#include "listing/index_settings.h"
#include "request/request_state.h"

namespace quillsrv {
namespace {

using ::testing::ExitedWithCode;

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
};

TEST_F(LoaderTest, LaterFilesOverrideEarlierOnes) {
    root.write("conf/srm.cnf",
               "DefaultType text/from-srm\nAddType text/x-rule txt\nRedirect /old http://srm/\n");
    root.write("conf/access.cnf",
               "<Directory />\nDefaultType text/from-access\nRedirect /old http://access/\n</Directory>\n");
    load_configuration(standard_error);
    EXPECT_EQ(server_settings.port, 8080);
    EXPECT_EQ(resource_settings.default_type, "text/from-access");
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
        SetUp();
        if (c.text.empty())
            std::filesystem::remove(root.path(c.file));
        else
            root.write(c.file, c.text);
        EXPECT_EXIT(load_configuration(standard_error), ExitedWithCode(1),
                    "^" + literal_regex(root.expand(c.message)))
            << c.file << ": " << c.text;
    }
}

}  // namespace
}  // namespace quillsrv
