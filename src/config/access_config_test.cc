// Tests of the access configuration reader and of per-directory files.
#include "config/access_config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "access/access_test_support.h"
#include "config/resource_config.h"
#include "config/server_config.h"
#include "request/request_state.h"
#include "util/test_support.h"

namespace quillsrv {
namespace {

using ::testing::ExitedWithCode;

// Reads `text` as the access configuration file.
void parse_text(const TempDirectory& tree, std::string_view text) {
    // The file is always written under the same name, so a later call replaces the text of an
    // earlier one. The setting keeps pointing at it after the call returns.
    server_settings.access_config_path = tree.write("access.cnf", text);
    // An error in the text ends the process with status 1, so a test may pass faulty text only
    // inside EXPECT_EXIT, where a child process takes the exit.
    parse_access_config(standard_error);
}

std::string section_file(std::string_view body) {
    return "<Directory /q/docs>\n" + std::string(body) + "\n</Directory>\n";
}

// Checks the three scalar results of a section: the pattern, the option byte and the override
// byte. A plain directory gains a final "/" unless it has one, while a pattern with wildcards
// stays as written. Keywords match in either case.
TEST(ParseAccessConfig, SectionLines) {
    struct Case {
        std::string_view text;
        std::string_view pattern;
        // Both bytes are built up word by word. Includes gives 0x02 and IncludesNOEXEC adds 0x20,
        // hence 0x22. All gives 0x0F, and SymLinksIfOwnerMatch adds 0x40 for 0x4F. None clears
        // what came before it, so "All None Includes" leaves 0x02. AuthConfig and Limit make 0x08
        // | 0x01 = 0x09. An Options line without words gives 0x00, which differs from the 0x10 of
        // a section that has no such line.
        unsigned options, overrides;
    } const cases[] = {
        {"<Directory /quillsrv/docs>\n</Directory>\n", "/quillsrv/docs/", 0x10, 0x1F},
        {"<Directory /quillsrv/docs/>\n</Directory>\n", "/quillsrv/docs/", 0x10, 0x1F},
        {"<Directory /quillsrv/*/private/*>\n</Directory>\n", "/quillsrv/*/private/*", 0x10, 0x1F},
        {"<directory /x> trailing words\n</directory>\n", "/x/", 0x10, 0x1F},
        {"# comment\n\n<Directory /x>\n", "/x/", 0x10, 0x1F},  // open at the end: closed there
        {"<Directory /x>\nOptions\n</Directory>\n", "/x/", 0x00, 0x1F},
        {"<Directory /x>\nOptions Includes IncludesNOEXEC\n</Directory>\n", "/x/", 0x22, 0x1F},
        {"<Directory /x>\nOptions All SymLinksIfOwnerMatch\n</Directory>\n", "/x/", 0x4F, 0x1F},
        {"<Directory /x>\nOptions Indexes All\n</Directory>\n", "/x/", 0x0F, 0x1F},
        {"<Directory /x>\noptions indexes execcgi followsymlinks\n</Directory>\n", "/x/", 0x0D, 0x1F},
        {"<Directory /x>\nOptions All None Includes\n</Directory>\n", "/x/", 0x02, 0x1F},
        {"<Directory /x>\nAllowOverride AuthConfig Limit\n</Directory>\n", "/x/", 0x10, 0x09},
        {"<Directory /x>\nAllowOverride FileInfo Indexes Options\n</Directory>\n", "/x/", 0x10, 0x16},
        {"<Directory /x>\nAllowOverride None\n</Directory>\n", "/x/", 0x10, 0x00},
        {"<Directory /x>\nAllowOverride\n</Directory>\n", "/x/", 0x10, 0x00},
    };
    TempDirectory tree;
    for (const Case& c : cases) {
        parse_text(tree, c.text);
        // The size must be one in each round because parsing empties the table first. The
        // assertion stops the test here, since the next lines index element 0.
        ASSERT_EQ(section_table.size(), 1u) << c.text;
        EXPECT_EQ(section_table[0].pattern, c.pattern) << c.text;
        EXPECT_EQ(section_table[0].options, c.options) << c.text;
        EXPECT_EQ(section_table[0].overrides, c.overrides) << c.text;
    }
}

// The second parse must drop /a and /b. If it appended instead, the table would hold four sections
// with /a/ at index 0.
TEST(ParseAccessConfig, SectionsInFileOrderAndTableStartsAfresh) {
    TempDirectory tree;
    parse_text(tree, "<Directory /a>\n</Directory>\n<Directory /b>\n</Directory>\n");
    parse_text(tree, "<Directory /c>\n</Directory>\n<Directory /d>\nOptions None\n</Directory>\n");
    ASSERT_EQ(section_table.size(), 2u);
    EXPECT_EQ(section_table[0].pattern, "/c/");
    EXPECT_EQ(section_table[1].pattern, "/d/");
    // An explicit None is stored as 0, so it can be told from the 0x10 of a section without an
    // Options line.
    EXPECT_EQ(section_table[1].options, 0);
}

// AuthName takes the rest of its line, while the other three take one word and ignore what
// follows, here "extra" and "x".
TEST(ParseAccessConfig, AuthenticationTexts) {
    TempDirectory tree;
    parse_text(tree, section_file("AuthName Staff   Only\nAuthType Basic extra\nAuthUserFile /etc/u x\n"
                                  "AuthGroupFile /etc/g\nAuthType basic"));
    // This reference points into the table, which the next parse_text call empties, so every use
    // of it comes before that call.
    const DirectorySection& s = section_table.at(0);
    EXPECT_EQ(s.auth_name, "Staff Only");  // the whole rest, blank runs folded
    EXPECT_EQ(s.auth_type, "basic");       // the later line wins
    EXPECT_EQ(s.auth_user_file, "/etc/u");
    EXPECT_EQ(s.auth_group_file, "/etc/g");

    // With no authentication lines the optionals stay empty, which keeps "not given" apart from a
    // given but empty text.
    parse_text(tree, section_file(""));
    EXPECT_FALSE(section_table.at(0).auth_name.has_value());
    EXPECT_FALSE(section_table.at(0).auth_type.has_value());
}

// A <Limit block writes each of its lines into the slot of every method it names. GET and POST
// therefore end up with equal but separate lists. Comments and blank lines are skipped inside a
// block too, and the second "allow from", which names no host, adds nothing.
TEST(ParseAccessConfig, LimitBlockFillsFlaggedMethods) {
    TempDirectory tree;
    parse_text(tree, section_file("<Limit GET post>\n"
                                  "# comment inside\n"
                                  "\n"
                                  "order allow,deny\n"
                                  "allow from .a.test 10.1\n"
                                  "allow from\n"
                                  "deny from all\n"
                                  "require user joe   fred\n"
                                  "require valid-user\n"
                                  "</limit>\n"
                                  "<Limit HEAD>\n"
                                  "deny from all\n"
                                  "order mutual-failure\n"
                                  "</Limit>\n"
                                  "<Limit DELETE>\n"
                                  "order Mutual-Failure\n"
                                  "</Limit>"));
    const DirectorySection& s = section_table.at(0);
    const std::vector<std::string> hosts = {".a.test", "10.1"};
    // One entry per require line, not per word: the two users stay in one string, with the run of
    // blanks between them folded to one.
    const std::vector<std::string> requires_ = {"user joe fred", "valid-user"};
    const std::vector<std::string> all = {"all"};
    // These values also show that the HEAD block touches neither method. Had it been applied to
    // GET, the order would be mutual-failure and the deny list would hold "all" twice.
    for (int m : {method_get, method_post}) {
        EXPECT_EQ(s.order[m], order_allow_deny) << m;
        EXPECT_EQ(s.allow_hosts[m], hosts) << m;
        EXPECT_EQ(s.deny_hosts[m], all) << m;
        EXPECT_EQ(s.require_lines[m], requires_) << m;
    }
    // PUT is named by no block, and the DELETE block has only an order line, so the lists of both
    // must be empty.
    for (int m : {method_put, method_delete}) {
        EXPECT_TRUE(s.allow_hosts[m].empty()) << m;
        EXPECT_TRUE(s.deny_hosts[m].empty()) << m;
        EXPECT_TRUE(s.require_lines[m].empty()) << m;
    }
    // An untouched method keeps the zero from value initialization, which equals order_deny_allow.
    // The order value alone thus cannot show whether a method was limited.
    EXPECT_EQ(s.order[method_put], order_deny_allow);
    EXPECT_EQ(s.order[method_delete], order_mutual_failure);
}

// DefaultType and DefaultIcon inside a section do not stay with that section. They go to the
// global resource settings, so the value from /b replaces the one from /a for the whole server.
TEST(ParseAccessConfig, FileWideSettings) {
    TempDirectory tree;
    // Starts from the defaults so that values set by an earlier test in the same process cannot
    // satisfy the checks below.
    resource_settings = ResourceSettings{};
    parse_text(tree, "<Directory /a>\nDefaultType text/plain\nDefaultIcon /i/a.gif\n</Directory>\n"
                     "<Directory /b>\nDefaultType text/x-last\n</Directory>\n");
    EXPECT_EQ(resource_settings.default_type, "text/x-last");
    EXPECT_EQ(resource_settings.default_icon, "/i/a.gif");
}

TEST(ParseAccessConfig, RedirectsFollowThoseOfTheResourceFile) {
    TempDirectory tree;
    alias_table = AliasTable{};
    // Stands for an entry from the resource file, which must keep index 0 when the access
    // configuration file adds its own.
    ASSERT_TRUE(append_redirect("/old", "http://a.test/first"));
    parse_text(tree, section_file("Redirect /old ftp://h/b\nRedirect /x http://b.test/y"));
    ASSERT_EQ(alias_table.redirects.size(), 3u);
    // A repeated prefix is neither merged nor refused: the second "/old" gets its own entry behind
    // the first.
    EXPECT_EQ(alias_table.redirects[1].fake_name, "/old");
    EXPECT_EQ(alias_table.redirects[1].target_url, "ftp://h/b");
    EXPECT_EQ(alias_table.redirects[2].target_url, "http://b.test/y");
}

TEST(ParseAccessConfigDeathTest, FullRedirectTable) {
    TempDirectory tree;
    std::string body;
    for (int k = 0; k < 21; ++k) body += "Redirect /r" + std::to_string(k) + " http://a.test/\n";
    // The table is reset within the statement, which runs in the child process, so the count
    // starts from zero there and the parent's table is left as it was.
    EXPECT_EXIT(
        {
            alias_table = AliasTable{};
            parse_text(tree, "<Directory /x>\n" + body);
        },
        ExitedWithCode(1),
        "^" + literal_regex("Syntax error on line 22 of access config. file.\nToo many redirects: at most 20.\n") +
            "$");
}

// Every syntax error of the access configuration file: the two lines on
// the message stream and exit status 1.
TEST(ParseAccessConfigDeathTest, SyntaxErrors) {
    struct Case {
        std::string_view text;
        int line;
        // The wording depends on where the word stands. Outside a section it is "Unknown
        // directive" with a full stop, inside one "Unknown method" without, and within a <Limit
        // block a single text serves for all unknown words.
        std::string_view reason;
    } const cases[] = {
        {"Options None\n", 1, "Unknown directive Options."},
        {"# c\n\nAuthName x\n", 3, "Unknown directive AuthName."},
        {"<Directory /x>\n# c\n\nOptions Indexes Bogus\n", 4, "Unknown keyword in Options directive."},
        {"<Directory /x>\nAllowOverride Limit Everything\n", 2, "Unknown keyword in AllowOverride directive."},
        {"<Directory /x>\nAddType text/x\n", 2,
         "AddType must be followed by a type, one space, then a file or extension."},
        {"<Directory /x>\nAddEncoding x-gzip\n", 2,
         "AddEncoding must be followed by a type, one space, then a file or extension."},
        {"<Directory /x>\nAddDescription no quotes x.gif\n", 2, "AddDescription must have quotes"},
        {"<Directory /x>\nRedirect /a /b\n", 2, "Redirect must be followed by a document, one space, then a URL."},
        {"<Directory /x>\nRedirect /a\n", 2, "Redirect must be followed by a document, one space, then a URL."},
        {"<Directory /x>\nFancyIndexing on\n", 2, "Unknown method FancyIndexing"},
        {"<Directory /x>\nAddAlt DIR x\n", 2, "Unknown method AddAlt"},
        {"<Directory /x>\norder allow,deny\n", 2, "Unknown method order"},
        {"<Directory /x>\n</Directory>\n<Directory /y>\n<Directory /z>\n", 4, "Unknown method <Directory"},
        {"<Directory /x>\n<Limit GET>\norder allow, deny\n", 3, "Unknown order."},
        {"<Directory /x>\n<Limit GET>\norder\n", 3, "Unknown order."},
        {"<Directory /x>\n<Limit GET>\nallow From x\n", 3, "allow must be followed by from."},
        {"<Directory /x>\n<Limit GET>\ndeny to x\n", 3, "deny must be followed by from."},
        {"<Directory /x>\n<Limit GET>\n</Limit> x\n", 3, "Unknown keyword in Limit region."},
        {"<Directory /x>\n<Limit GET>\n<Limit PUT>\n", 3, "Unknown keyword in Limit region."},
        {"<Directory /x>\n<Limit GET>\n</Directory>\n", 3, "Unknown keyword in Limit region."},
        {"<Directory /x>\n<Limit GET>\nallow from all\n\n", 4, "Limit missing /Limit"},
    };
    TempDirectory tree;
    for (const Case& c : cases) {
        // The pattern is anchored at both ends, so these two lines must be the entire output. Any
        // extra message would fail the case.
        const std::string expected = "Syntax error on line " + std::to_string(c.line) +
                                     " of access config. file.\n" + std::string(c.reason) + "\n";
        EXPECT_EXIT(parse_text(tree, c.text), ExitedWithCode(1), "^" + literal_regex(expected) + "$") << c.text;
    }
}

TEST(ParseAccessConfigDeathTest, MissingFile) {
    server_settings.access_config_path = "/nonexistent/access.cnf";
    EXPECT_EXIT(parse_access_config(standard_error), ExitedWithCode(1),
                literal_regex("quillsrv: could not open access configuration file /nonexistent/access.cnf.\n"
                        "fopen: No such file or directory\n"));
}

// The message has 18 + 250 + 1 = 269 characters and must still appear whole. The limit of 255 does
// not apply to words outside a section.
TEST(ParseAccessConfigDeathTest, UnknownDirectiveNamesTheWholeWord) {
    TempDirectory tree;
    const std::string word(250, 'x');
    EXPECT_EXIT(parse_text(tree, word + "\n"), ExitedWithCode(1),
                literal_regex("\nUnknown directive " + word + ".\n") + "$");
}

// Inside a section the reason is cut to 255 characters. "Unknown method " takes 15 of them, which
// leaves 240 of the 250 x's. The newline follows the cut text, so the line still ends properly.
TEST(ParseAccessConfigDeathTest, LongUnknownMethodIsCut) {
    TempDirectory tree;
    const std::string word(250, 'x');
    EXPECT_EXIT(parse_text(tree, "<Directory /x>\n" + word + "\n"), ExitedWithCode(1),
                literal_regex("\nUnknown method " + word.substr(0, 255 - 15) + "\n") + "$");
}

// ---- per-directory files ----

struct DirectoryCase {
    // May span several lines, as the <Limit block does, because a block counts as one directive
    // for the override check.
    std::string_view body;
    unsigned char permitted_by;  // 0: never permitted in a per-directory file
};

// Each directive and the override bit that admits it.
constexpr DirectoryCase override_cases[] = {
    {"Options None", override_options},
    {"AuthName Staff", override_auth_config},
    {"AuthType Basic", override_auth_config},
    {"AuthUserFile /u", override_auth_config},
    {"AuthGroupFile /g", override_auth_config},
    {"AddType text/x-test .tst", override_file_info},
    {"DefaultType text/plain", override_file_info},
    {"AddEncoding x-test .tz", override_file_info},
    {"DefaultIcon /i.gif", override_indexes},
    {"AddDescription \"A file\" a.html", override_indexes},
    {"IndexIgnore *~", override_indexes},
    {"AddIcon /i/t.gif .txt", override_indexes},
    {"AddIconByType /i/t.gif text/*", override_indexes},
    {"AddIconByEncoding /i/z.gif x-gzip", override_indexes},
    {"ReadmeName README", override_indexes},
    {"HeaderName HEADER", override_indexes},
    {"IndexOptions FancyIndexing", override_indexes},
    {"<Limit GET>\ndeny from all\n</Limit>", override_limit},
    {"AllowOverride None", 0},
};

// Passes just the one bit of each directive, which shows that this bit is enough by itself.
// MissingOverrideBitEndsTheRequest is the converse, with every bit but that one.
TEST(ReadAccessFile, OverrideBitsAdmitTheirDirectives) {
    TempDirectory tree;
    for (const DirectoryCase& c : override_cases) {
        if (c.permitted_by == 0) continue;
        // read_access_file appends and never empties the table, so without this the size check
        // would fail from the second round on.
        section_table.clear();
        tree.write("d/htaccess", std::string(c.body) + "\n");
        EXPECT_TRUE(read_access_file(tree.path("d"), c.permitted_by, standard_error)) << c.body;
        ASSERT_EQ(section_table.size(), 1u) << c.body;
        EXPECT_EQ(section_table[0].pattern, tree.path("d") + "/") << c.body;
        // The section records the byte the caller passed. The file cannot change it, since
        // AllowOverride is refused there.
        EXPECT_EQ(section_table[0].overrides, c.permitted_by) << c.body;
    }
}

TEST(ReadAccessFileDeathTest, MissingOverrideBitEndsTheRequest) {
    TempDirectory tree;
    for (const DirectoryCase& c : override_cases) {
        const std::string file = tree.write("d/htaccess", "# first\n" + std::string(c.body) + "\n");
        // Clears the one bit: for AuthName, 0x1F & ~0x08 = 0x17. For AllowOverride the bit is 0,
        // so the full 0x1F is passed and the directive must fail even then. The complement is
        // computed as an int, and the mask brings it back into the range of a byte.
        const unsigned char allowed = override_all & ~c.permitted_by;
        // The log line and the page share one output here, and the pattern requires the log line
        // to come first, then the status line of the 500 response.
        EXPECT_EXIT(
            {
                ResponseStream& page = logs_to_standard_error();
                read_access_file(tree.path("d"), allowed, page);
            },
            ExitedWithCode(1),
            literal_regex("] quillsrv: syntax error or override violation in access control file " + file +
                    ", reason: override violation\n") +
                ".*" + literal_regex("HTTP/1.0 500 Server Error\r\n"))
            << c.body;
    }
}

// The cases fix which error wins. An unknown word is reported as such even when no override is
// allowed. A well-formed Redirect without the file-info bit is an override violation, and with the
// bit it is refused anyway. A malformed Redirect gets its syntax message, not the refusal.
TEST(ReadAccessFileDeathTest, ErrorsNameTheFileAndReason) {
    struct Case {
        std::string_view body;
        unsigned char allowed;
        std::string_view reason;
    } const cases[] = {
        {"Redirect /a ftp://h/b", override_all, "Redirect no longer supported from .htaccess files."},
        {"Redirect /a ftp://h/b", override_all & ~override_file_info, "override violation"},
        {"Redirect /a /b", override_all, "Redirect must be followed by a document, one space, then a URL."},
        {"Bogus x", 0, "Unknown method Bogus"},
        {"Options Sideways", override_all, "Unknown keyword in Options directive."},
        {"<Limit GET>\nallow from all", override_all, "Limit missing /Limit"},
    };
    TempDirectory tree;
    for (const Case& c : cases) {
        const std::string file = tree.write("d/htaccess", std::string(c.body) + "\n");
        EXPECT_EXIT(
            {
                ResponseStream& page = logs_to_standard_error();
                read_access_file(tree.path("d"), c.allowed, page);
            },
            ExitedWithCode(1),
            literal_regex("] quillsrv: syntax error or override violation in access control file " + file +
                    ", reason: " + std::string(c.reason) + "\n"))
            << c.body;
    }
}

TEST(ReadAccessFileDeathTest, LongMessageIsCutTo255) {
    TempDirectory tree;
    const std::string file = tree.write("d/htaccess", std::string(200, 'k') + "\n");
    // The limit covers the whole message, file name included, but not the log prefix that ends in
    // "] ". The fixed text before the k's is already 93 characters, so with 200 k's the total
    // exceeds 255 for any path. The resize below therefore always cuts and never pads.
    std::string detail = "quillsrv: syntax error or override violation in access control file " + file +
                         ", reason: Unknown method " + std::string(200, 'k');
    detail.resize(255);
    EXPECT_EXIT(
        {
            ResponseStream& page = logs_to_standard_error();
            read_access_file(tree.path("d"), override_all, page);
        },
        ExitedWithCode(1), literal_regex("] " + detail + "\n"));
}

TEST(ReadAccessFile, MissingFileAddsNothing) {
    TempDirectory tree;
    section_table.clear();
    // The directory itself does not exist either, which counts the same as a directory without the
    // file: false, with no message page and no exit.
    EXPECT_FALSE(read_access_file(tree.path("none"), override_all, standard_error));
    EXPECT_TRUE(section_table.empty());
}

// Only a regular file is read: opening a named pipe would wait for a writer
// for ever, and a directory holds no text.
TEST(ReadAccessFileDeathTest, OtherKindsOfFileCountAsAbsent) {
    TempDirectory tree;
    tree.make_directory("pipe");
    // The path is in single quotes for the shell. Were the pipe not created, the read would find
    // no file and the test would pass without checking anything, hence the assertion.
    ASSERT_EQ(std::system(("mkfifo '" + tree.path("pipe/htaccess") + "'").c_str()), 0);
    tree.make_directory("dir/htaccess");
    // The child's exit status carries the result: 0 when both reads return false and the table
    // stays empty, 3 when something was read, 2 when the watchdog fired.
    EXPECT_EXIT(
        {
            // A watchdog ends a read that would never return.
            std::thread([] {
                std::this_thread::sleep_for(std::chrono::seconds(5));
                // Ends the whole process at once, even while the main thread is blocked in an open
                // call, and runs no exit handlers.
                std::_Exit(2);
            }).detach();
            section_table.clear();
            const bool read = read_access_file(tree.path("pipe"), override_all, standard_error) ||
                              read_access_file(tree.path("dir"), override_all, standard_error);
            std::_Exit(read || !section_table.empty() ? 3 : 0);
        },
        ExitedWithCode(0), "");
}

TEST(ReadAccessFile, LinesAfterTheEndOfTheBodyAreIgnored) {
    TempDirectory tree;
    section_table.clear();
    // Each line after </Directory> would end the process if it were read: "Bogus" is unknown, and
    // Options lacks its bit because only override_auth_config is passed. Returning at all thus
    // shows that reading stopped.
    tree.write("d/htaccess", "AuthName Inner\n</Directory>\nBogus line\nOptions None\n");
    EXPECT_TRUE(read_access_file(tree.path("d"), override_auth_config, standard_error));
    ASSERT_EQ(section_table.size(), 1u);
    EXPECT_EQ(section_table[0].auth_name, "Inner");
    EXPECT_EQ(section_table[0].options, option_unset);
}

// Per-directory sections go behind those of the configuration file. Reading the same directory
// twice gives two sections, so the size is 1 + 2 = 3. Avoiding the repeat is the task of
// read_access_file_once.
TEST(ReadAccessFile, AppendsAfterTheConfiguredSections) {
    TempDirectory tree;
    parse_text(tree, "<Directory /a>\n</Directory>\n");
    tree.write("d/htaccess", "<Limit GET PUT>\nrequire group staff\n</Limit>\n");
    EXPECT_TRUE(read_access_file(tree.path("d"), override_limit, standard_error));
    EXPECT_TRUE(read_access_file(tree.path("d"), override_limit, standard_error));  // again: one more
    ASSERT_EQ(section_table.size(), 3u);
    EXPECT_EQ(section_table[0].pattern, "/a/");
    const std::vector<std::string> expected = {"group staff"};
    // Index 2 is the section of the second read, and PUT is the second method named in the block,
    // so this covers both the repeated read and the filling of every named method.
    EXPECT_EQ(section_table[2].require_lines[method_put], expected);
}

}  // namespace
}  // namespace quillsrv
