// Tests of the access evaluation: sections, levels, the walk through
// per-directory files and the host rules.
#include "access/access_check.h"

#include <gtest/gtest.h>

#include "access/access_test_support.h"
#include "access/basic_auth.h"
#include "config/access_config.h"
#include "config/resource_config.h"
#include "request/request_state.h"
#include "util/test_support.h"

namespace quillsrv {
namespace {

using ::testing::ExitedWithCode;

// Every configuration starts by closing the file system to per-directory
// files, so that no test reads an access file above its own tree.
constexpr std::string_view closed_root = "<Directory />\nAllowOverride None\n</Directory>\n";

// Writes the text as the tree's access configuration, with the closed root section in front of it,
// and parses it into the section table. The request and the resource settings go back to their
// defaults first, so neither a client nor an authentication result of an earlier test leaks in.
// The other server settings are left as they are.
void configure(const TempDirectory& tree, std::string_view text) {
    request = RequestState{};
    resource_settings = ResourceSettings{};
    server_settings.access_config_path = tree.write("access.cnf", std::string(closed_root) + std::string(text));
    parse_access_config(standard_error);
}

// A status made by hand, so the evaluated path need not exist on disk. The directory flag matters:
// a directory named without a trailing slash is still matched as a directory, while a regular file
// of the same name is not.
FileStatus of_kind(bool directory) {
    FileStatus status;
    status.is_directory = directory;
    status.is_regular = !directory;
    return status;
}

// The two answers of one evaluation. The options are widened from unsigned char, so a failed
// comparison shows them as a number and not as a character.
struct Outcome {
    bool allowed = false;
    unsigned options = 0;
};

// Runs one evaluation and returns its answers. An evaluation that ends in an error page does not
// return at all, so a test that expects one calls this inside a death test and passes the page
// stream whose text it checks.
Outcome evaluate(const std::string& path, bool directory = false, int method = method_get,
                 ResponseStream& out = standard_error) {
    Outcome outcome;
    // Starts with all bits set, so an evaluation that refuses but leaves the options alone fails
    // the tests that expect 0.
    unsigned char options = 0xFF;
    evaluate_access(path, of_kind(directory), method, outcome.allowed, options, out);
    outcome.options = options;
    return outcome;
}

// Either part may be absent: without a name no domain entry can match, without an address no
// address entry can. Call it after configure(), which replaces the whole request and drops both
// values.
void set_client(std::optional<std::string> name, std::optional<std::string> address) {
    request.remote_name = std::move(name);
    request.remote_addr = std::move(address);
}

// The root section that configure() adds has no Options line and no host rules, so the starting
// values show through: access allowed and every option on.
TEST(EvaluateAccess, NoSectionAllowsWithAllOptions) {
    TempDirectory tree;
    configure(tree, "");
    const Outcome outcome = evaluate(tree.path("a/b.html"));
    EXPECT_TRUE(outcome.allowed);
    EXPECT_EQ(outcome.options, option_all);
}

// The three order rules against an allow list that names the client's
// host and a deny list that names its address.
TEST(EvaluateAccess, OrderRules) {
    // The allow entry ".lab.test" can match by name only and the deny entry "10.9" by address
    // only. The four clients thus cover the four combinations: allow matches, deny matches, both
    // match, neither matches.
    struct Client {
        std::string_view label;
        std::optional<std::string> name, address;
    } const clients[] = {
        {"host name", "pc7.lab.test", std::nullopt},
        {"address", std::nullopt, "10.9.0.1"},
        {"both", "pc7.lab.test", "10.9.0.1"},
        {"neither", "pc9.other.test", "10.1.0.1"},
    };
    // The rules differ in the last two columns. With both lists matching, the list named last
    // wins: "deny,allow" admits the client and "allow,deny" refuses it. With neither matching,
    // both of these leave access open, while "mutual-failure" admits only a client that is on the
    // allow list and not on the deny list.
    struct Case {
        std::string_view order;
        bool expected[4];  // for the clients above, in their order
    } const cases[] = {
        {"deny,allow", {true, false, true, true}},
        {"allow,deny", {true, false, false, true}},
        {"mutual-failure", {true, false, false, false}},
    };
    TempDirectory tree;
    for (const Case& c : cases) {
        configure(tree, "<Directory " + tree.root + ">\nAllowOverride None\n<Limit GET>\norder " +
                            std::string(c.order) + "\nallow from .lab.test\ndeny from 10.9\n</Limit>\n</Directory>\n");
        for (int k = 0; k < 4; ++k) {
            set_client(clients[k].name, clients[k].address);
            const Outcome outcome = evaluate(tree.path("a.html"));
            EXPECT_EQ(outcome.allowed, c.expected[k]) << c.order << ", " << clients[k].label;
            // A refusal also clears the options, so a caller that looks at them alone finds
            // nothing permitted.
            EXPECT_EQ(outcome.options, c.expected[k] ? option_all : 0) << c.order << ", " << clients[k].label;
        }
    }
}

TEST(EvaluateAccess, DenyAllWithAllowedDomain) {
    // Here the deny list matches everyone, so the allow list matters only when it is consulted
    // last. The third client comes from an address whose name is unknown: ".lab.test" has nothing
    // to compare with and the denial stands.
    struct Case {
        std::string_view order;
        std::optional<std::string> name, address;
        bool allowed;
    } const cases[] = {
        {"deny,allow", "pc7.lab.test", "10.1.2.3", true},
        {"deny,allow", "pc9.other.test", "10.1.2.3", false},
        {"deny,allow", std::nullopt, "10.1.2.3", false},
        {"allow,deny", "pc7.lab.test", "10.1.2.3", false},
    };
    TempDirectory tree;
    for (const Case& c : cases) {
        configure(tree, "<Directory " + tree.root + ">\nAllowOverride None\n<Limit GET>\norder " +
                            std::string(c.order) + "\ndeny from all\nallow from .lab.test\n</Limit>\n</Directory>\n");
        set_client(c.name, c.address);
        EXPECT_EQ(evaluate(tree.path("a.html")).allowed, c.allowed) << c.order << " " << c.name.value_or("-");
    }
}

TEST(EvaluateAccess, RulesApplyToTheirMethodsOnly) {
    TempDirectory tree;
    // The block does not name POST, so POST has no rules here, and PUT and DELETE answer to their
    // own.
    configure(tree, "<Directory " + tree.root + ">\nAllowOverride None\n<Limit PUT DELETE>\n"
                        "deny from all\n</Limit>\n</Directory>\n");
    set_client("pc7.lab.test", "10.1.2.3");
    EXPECT_TRUE(evaluate(tree.path("s.cgi"), false, method_get).allowed);
    EXPECT_TRUE(evaluate(tree.path("s.cgi"), false, method_post).allowed);
    EXPECT_FALSE(evaluate(tree.path("s.cgi"), false, method_put).allowed);
    EXPECT_FALSE(evaluate(tree.path("s.cgi"), false, method_delete).allowed);
}

// PUT and DELETE are held to POST's rules by a section whose <Limit blocks
// name POST but not them.
TEST(EvaluateAccess, PostRulesHoldForUnnamedWriteMethods) {
    // A method counts as named even when its block is empty: in the third case "<Limit PUT>" holds
    // no line, yet it frees PUT from POST's denial, while DELETE, still unnamed, stays refused. In
    // the last case POST has no rule of its own, so there is nothing for PUT and DELETE to take
    // over, and GET's denial does not spread to them.
    struct Case {
        std::string_view limits;
        bool allowed[method_count];  // GET, PUT, POST, DELETE
    } const cases[] = {
        {"<Limit GET POST>\ndeny from all\n</Limit>\n", {false, false, false, false}},
        {"<Limit POST>\ndeny from all\n</Limit>\n", {true, false, false, false}},
        {"<Limit GET POST>\ndeny from all\n</Limit>\n<Limit PUT>\n</Limit>\n", {false, true, false, false}},
        {"<Limit POST>\ndeny from all\n</Limit>\n<Limit DELETE>\nallow from all\n</Limit>\n",
         {true, false, false, true}},
        {"<Limit GET>\ndeny from all\n</Limit>\n", {false, true, true, true}},
    };
    TempDirectory tree;
    set_client("pc7.lab.test", "10.1.2.3");
    for (const Case& c : cases) {
        configure(tree, "<Directory " + tree.root + ">\nAllowOverride None\n" + std::string(c.limits) +
                            "</Directory>\n");
        for (int m = 0; m < method_count; ++m)
            EXPECT_EQ(evaluate(tree.path("s.cgi"), false, m).allowed, c.allowed[m]) << c.limits << " method " << m;
    }
}

// PUT is not named in the block, so it must inherit POST's require line as well as its host rules.
// The request carries no Authorization header, and the check answers that with a 401 before it
// looks for a user file, which is why the section can do without AuthUserFile.
TEST(EvaluateAccessDeathTest, PostRequirementHoldsForPut) {
    TempDirectory tree;
    EXPECT_EXIT(
        {
            configure(tree, "<Directory " + tree.path("p") + ">\nAuthType Basic\nAuthName Staff\n"
                            "AllowOverride None\n<Limit GET POST>\nrequire valid-user\n</Limit>\n</Directory>\n");
            ResponseStream& page = logs_to_standard_error();
            evaluate(tree.path("p/s.cgi"), false, method_put, page);
        },
        ExitedWithCode(1), literal_regex("HTTP/1.0 401 Unauthorized"));
}

TEST(HostListMatches, Entries) {
    // Entries are compared character by character and with case: "7.lab.test" matches in the
    // middle of a label, while ".LAB.test" and "All" match nothing. An empty entry matches nobody,
    // although an empty text is a suffix of every name.
    struct Case {
        std::string_view entry;
        std::optional<std::string> name, address;
        bool matches;
    } const cases[] = {
        {"all", std::nullopt, std::nullopt, true},
        {"test", "pc7.lab.test", std::nullopt, true},
        {".lab.test", "pc7.lab.test", std::nullopt, true},
        {"7.lab.test", "pc7.lab.test", std::nullopt, true},
        {"pc7.lab.test", "pc7.lab.test", std::nullopt, true},
        {".LAB.test", "pc7.lab.test", std::nullopt, false},
        {"All", "pc7.lab.test", "10.1.2.3", false},
        {".lab.test", "7pc.lab.test", std::nullopt, false},  // a name must begin with a letter
        {"10.1", std::nullopt, "10.1.2.3", true},
        {"10.1", std::nullopt, "10.10.0.1", true},
        {"10.1.2.3", std::nullopt, "10.1.2.3", true},
        {"10.2", std::nullopt, "10.1.2.3", false},
        {"10.1", "10.1.2.3", std::nullopt, false},  // a dotted name is no address
        {"", std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        // The matcher is called directly on a table of one blank section, without a configuration
        // file. Assigning it anew in each round removes the entries of the round before.
        section_table.assign(1, DirectorySection{});
        section_table[0].allow_hosts[method_post] = {std::string(c.entry)};
        // Keeps the lists apart: the allow list for GET must stay empty although the deny list for
        // GET names everyone and the allow list for POST has an entry.
        section_table[0].deny_hosts[method_get] = {"all"};
        set_client(c.name, c.address);
        EXPECT_EQ(host_list_matches(0, method_post, HostList::allow), c.matches) << c.entry;
        EXPECT_FALSE(host_list_matches(0, method_get, HostList::allow)) << c.entry;  // empty list
    }
    section_table.assign(1, DirectorySection{});
    section_table[0].allow_hosts[method_get] = {"none.test", "10.2", "10.1"};
    set_client("a.b.test", "10.1.0.5");
    EXPECT_TRUE(host_list_matches(0, method_get, HostList::allow));  // any entry, in order
    EXPECT_FALSE(host_list_matches(0, method_get, HostList::deny));
}

TEST(EvaluateAccess, WildcardSections) {
    struct Case {
        std::string_view pattern, path;
        bool directory;
        unsigned options;
    } const cases[] = {
        {"/q/*/private/*", "/q/docs/private", true, option_indexes},
        {"/q/*/private/*", "/q/docs/private/a.html", false, option_indexes},
        {"/q/*/private/*", "/q/a/b/private/x", false, option_indexes},
        {"/q/*/private/*", "/q/docs/public/a.html", false, option_all},
        {"/q/*/private", "/q/docs/private", true, option_all},
        {"/q/*/private", "/q/docs/private/a.html", false, option_all},
        {"/q/doc?/*", "/q/docs/a.html", false, option_indexes},
    };
    TempDirectory tree;
    for (const Case& c : cases) {
        configure(tree, "<Directory " + std::string(c.pattern) +
                            ">\nOptions Indexes\nAllowOverride None\n</Directory>\n");
        const Outcome outcome = evaluate(std::string(c.path), c.directory);
        EXPECT_TRUE(outcome.allowed) << c.pattern << " " << c.path;
        EXPECT_EQ(outcome.options, c.options) << c.pattern << " " << c.path;
    }
}

TEST(EvaluateAccess, PrefixSectionsCoverTheirTreeOnly) {
    TempDirectory tree;
    // The section covers whole path components: "docsold" shares its letters but is another
    // directory, and a doubled slash after "docs" does not lead out of the tree.
    configure(tree, "<Directory " + tree.path("docs") + ">\nOptions Includes\nAllowOverride None\n</Directory>\n");
    EXPECT_EQ(evaluate(tree.path("docs/a.html")).options, option_includes);
    EXPECT_EQ(evaluate(tree.path("docs//sub/a.html")).options, option_includes);
    EXPECT_EQ(evaluate(tree.path("docsold/a.html")).options, option_all);
    EXPECT_EQ(evaluate(tree.path("docs"), false).options, option_all);  // a file named like the section
}

TEST(EvaluateAccess, LaterSectionsAndDeeperLevelsWin) {
    TempDirectory tree;
    // Options lines replace each other and do not add up. For a/b/x the value goes from Indexes to
    // Includes at a's level and then to execCGI at b's, and just the last one remains.
    configure(tree, "<Directory " + tree.path("a") + ">\nOptions Indexes\nAllowOverride None\n</Directory>\n"
                    "<Directory " + tree.path("a/b") + ">\nOptions execCGI\nAllowOverride None\n</Directory>\n"
                    "<Directory " + tree.path("a") + ">\nOptions Includes\nAllowOverride None\n</Directory>\n");
    // The third section replaces the first at a's level; b's own section
    // comes after a's level whatever their order in the file.
    EXPECT_EQ(evaluate(tree.path("a/b/x")).options, option_exec_cgi);
    EXPECT_EQ(evaluate(tree.path("a/x")).options, option_includes);
    // Without the third section, a's level ends with Indexes, which shows that the Includes seen
    // above came from that section and not from the order of the levels.
    configure(tree, "<Directory " + tree.path("a") + ">\nOptions Indexes\nAllowOverride None\n</Directory>\n"
                    "<Directory " + tree.path("a/b") + ">\nOptions execCGI\nAllowOverride None\n</Directory>\n");
    EXPECT_EQ(evaluate(tree.path("a/b/x")).options, option_exec_cgi);
    EXPECT_EQ(evaluate(tree.path("a/x")).options, option_indexes);
}

TEST(EvaluateAccess, DirectoryWithoutTrailingSlashGetsItsSectionAndFile) {
    TempDirectory tree;
    // The path is evaluated without its final slash, yet the section must open the directory to
    // its access file, and the file must be applied after the section: Indexes first, then
    // Includes.
    tree.write("docs/htaccess", "Options Includes\n");
    configure(tree, "<Directory " + tree.root + ">\nAllowOverride None\n</Directory>\n"
                    "<Directory " + tree.path("docs") + ">\nOptions Indexes\nAllowOverride Options\n</Directory>\n");
    // Taken after parsing, so that any growth seen later comes from evaluation: an access file
    // that is read becomes a section at the end of the table, under its directory's pattern with a
    // slash.
    const std::size_t configured = section_table.size();
    EXPECT_EQ(evaluate(tree.path("docs"), true).options, option_includes);
    EXPECT_EQ(section_table.size(), configured + 1);
    EXPECT_EQ(section_table.back().pattern, tree.path("docs") + "/");
    EXPECT_EQ(evaluate(tree.path("docs/"), true).options, option_includes);
    EXPECT_EQ(evaluate(tree.path("docs/a.html")).options, option_includes);
}

TEST(EvaluateAccess, SectionWithoutOptionsKeepsOptionsButSetsOverrides) {
    // Closing d to access files also closes d/e, which has no section of its own. The file in d
    // would end the process with a 500 page, and the one in d/e would turn the options to 0, so
    // either being read shows. Since d's section has no Options line, the root's two options carry
    // through.
    TempDirectory tree;
    tree.write("d/htaccess", "Bogus directive\n");  // read, it would end the request
    tree.write("d/e/htaccess", "Options None\n");
    configure(tree, "<Directory " + tree.root + ">\nOptions Indexes execCGI\nAllowOverride All\n</Directory>\n"
                    "<Directory " + tree.path("d") + ">\nAllowOverride None\n</Directory>\n");
    const std::size_t configured = section_table.size();
    const Outcome outcome = evaluate(tree.path("d/e/x.html"));
    EXPECT_TRUE(outcome.allowed);
    EXPECT_EQ(outcome.options, option_indexes | option_exec_cgi);
    EXPECT_EQ(section_table.size(), configured);  // no level from d down read its file
}

TEST(EvaluateAccessDeathTest, FileOfALevelThatPermitsItIsRead) {
    TempDirectory tree;
    const std::string file = tree.write("d/htaccess", "Bogus directive\n");
    EXPECT_EXIT(
        {
            configure(tree, "<Directory " + tree.root + ">\nAllowOverride All\n</Directory>\n");
            ResponseStream& page = logs_to_standard_error();
            evaluate(tree.path("d/x.html"), false, method_get, page);
        },
        ExitedWithCode(1),
        literal_regex("quillsrv: syntax error or override violation in access control file " + file +
                ", reason: Unknown method Bogus\n") +
            ".*" + literal_regex("HTTP/1.0 500 Server Error\r\n"));
    // The directive itself is valid this time, but the level permits AuthConfig alone, so an
    // Options line is a violation and ends the request just as an unknown directive does.
    EXPECT_EXIT(
        {
            tree.write("d/htaccess", "Options None\n");
            configure(tree, "<Directory " + tree.root + ">\nAllowOverride AuthConfig\n</Directory>\n");
            ResponseStream& page = logs_to_standard_error();
            evaluate(tree.path("d/x.html"), false, method_get, page);
        },
        ExitedWithCode(1), literal_regex(file + ", reason: override violation\n"));
}

// An upper directory's access file keeps denying below a section that
// closes its own level to access files.
TEST(EvaluateAccess, UpperAccessFileStillAppliesBelowAllowOverrideNone) {
    TempDirectory tree;
    tree.write("up/htaccess", "<Limit GET>\ndeny from all\n</Limit>\n");
    configure(tree, "<Directory " + tree.root + ">\nAllowOverride All\n</Directory>\n"
                    "<Directory " + tree.path("up/sub") + ">\nOptions None\nAllowOverride None\n</Directory>\n");
    set_client("pc7.lab.test", "10.1.2.3");
    // AllowOverride None on up/sub concerns the files from that level down. The file in up was
    // read one level earlier and its denial is not undone, because the section for up/sub has no
    // host rules that could lift it.
    EXPECT_FALSE(evaluate(tree.path("up/sub/page.html")).allowed);
    EXPECT_FALSE(evaluate(tree.path("up/sub"), true).allowed);
    EXPECT_FALSE(evaluate(tree.path("up/page.html")).allowed);
    // The control case: the denial reaches no directory beside up.
    EXPECT_TRUE(evaluate(tree.path("other/page.html")).allowed);
}

TEST(EvaluateAccess, AccessFilesAlongThePathApplyTopDown) {
    TempDirectory tree;
    // The levels build on each other. For a/b/c/x and the first client, a denies, b's allow entry
    // lifts the denial, and c changes nothing but the options. The second client does not match
    // b's entry, so a's denial still stands at the end.
    tree.write("a/htaccess", "Options Indexes\n<Limit GET>\ndeny from all\n</Limit>\n");
    tree.write("a/b/htaccess", "<Limit GET>\nallow from .lab.test\n</Limit>\n");
    tree.write("a/b/c/htaccess", "Options execCGI\n");
    configure(tree, "<Directory " + tree.root + ">\nAllowOverride Limit Options\n</Directory>\n");
    set_client("pc7.lab.test", "10.1.2.3");
    // Nonzero options also prove that access was allowed, since a refusal would have cleared them.
    EXPECT_EQ(evaluate(tree.path("a/b/c/x")).options, option_exec_cgi);
    EXPECT_EQ(evaluate(tree.path("a/b/x")).options, option_indexes);
    set_client("pc9.other.test", "10.1.2.3");
    EXPECT_FALSE(evaluate(tree.path("a/b/c/x")).allowed);
    EXPECT_EQ(evaluate(tree.path("a/b/c/x")).options, 0u);
}

// An author's file in docs/ never changes what the operator gave a deeper
// level: neither its options, nor whether the deeper level's own file is
// read, nor the password file of a deeper protected section.
TEST(EvaluateAccess, DeeperConfiguredSectionsComeAfterUpperFiles) {
    // In the first case the options go from Includes to All by the author's file and then to
    // Indexes by bob's section. In the second, bob's own file would give All but is not read. The
    // third does the same with the password file: "/author" is replaced by "/operator" one level
    // down.
    struct Case {
        std::string_view upper, own, path;
        unsigned options;
        std::string_view user_file;
    } const cases[] = {
        {"Options All\n", "", "docs/bob/page.shtml", option_indexes, ""},
        {"# a comment\n", "Options All\n", "docs/bob/page.shtml", option_indexes, ""},
        {"AuthUserFile /author\n", "", "docs/private/x", option_includes, "/operator"},
        // Where the operator set nothing deeper, the author's file holds.
        {"Options All\n", "", "docs/other/page.shtml", option_all, ""},
        {"AuthUserFile /author\n", "", "docs/other/x", option_includes, "/author"},
    };
    TempDirectory tree;
    for (const Case& c : cases) {
        tree.write("docs/htaccess", std::string(c.upper));
        // Both files are written anew for each case, since the tree outlives the loop. An empty
        // text leaves an empty file, which sets nothing.
        tree.write("docs/bob/htaccess", std::string(c.own));
        configure(tree, "<Directory " + tree.path("docs") + ">\nOptions Includes\nAllowOverride All\n</Directory>\n"
                        "<Directory " + tree.path("docs/bob") + ">\nOptions Indexes\nAllowOverride None\n</Directory>\n"
                        "<Directory " + tree.path("docs/private") + ">\nAuthUserFile /operator\n</Directory>\n");
        const Outcome outcome = evaluate(tree.path(std::string(c.path)));
        EXPECT_TRUE(outcome.allowed) << c.upper << c.path;
        EXPECT_EQ(outcome.options, c.options) << c.upper << c.own << c.path;
        // The evaluation leaves its merged authentication settings in the shared variable. No
        // section has a require line, so the named password files are never opened and need not
        // exist.
        EXPECT_EQ(auth_settings.auth_user_file.value_or(""), c.user_file) << c.upper << c.path;
    }
}

// A wildcard section belongs to the first directory of the path it matches:
// it comes after the access files above that directory and before its own.
TEST(EvaluateAccess, WildcardSectionsBelongToTheirFirstMatchingDirectory) {
    TempDirectory tree;
    tree.write("docs/htaccess", "Options All\n");
    tree.write("docs/team/private/htaccess", "Bogus directive\n");  // read, it would end the request
    // For docs/team/private the order must be docs' section, docs' file, the wildcard section,
    // then private's file. Were the wildcard section applied before docs' file, the result would
    // be All; were it applied after private's file, the bogus directive would end the process.
    configure(tree, "<Directory " + tree.path("docs") + ">\nAllowOverride Options\n</Directory>\n"
                    "<Directory " + tree.path("docs") + "/*/private/*>\nOptions Indexes\nAllowOverride None\n"
                    "</Directory>\n");
    EXPECT_EQ(evaluate(tree.path("docs/team/private/a.html")).options, option_indexes);
    EXPECT_EQ(evaluate(tree.path("docs/team/private"), true).options, option_indexes);
    EXPECT_EQ(evaluate(tree.path("docs/team/public/a.html")).options, option_all);
}

// Many configured sections keep evaluating correctly, and an access file
// met again in later evaluations (as a parsed document including many files
// meets it) is read once: the table does not grow with the evaluations.
TEST(EvaluateAccess, ManySectionsKeepEvaluatingCorrectly) {
    TempDirectory tree;
    // The root section permits Limit lines below it, and the numbered sections say nothing about
    // overrides, so the file in d59 may be read. Even numbers get Indexes and odd ones Includes.
    std::string text = "<Directory " + tree.root + ">\nAllowOverride Limit\n</Directory>\n";
    for (int k = 0; k < 60; ++k)
        text += "<Directory " + tree.path("d" + std::to_string(k)) + ">\nOptions " +
                (k % 2 == 0 ? "Indexes" : "Includes") + "\n</Directory>\n";
    tree.write("d59/htaccess", "<Limit GET>\norder deny,allow\ndeny from all\nallow from .lab.test\n</Limit>\n");
    configure(tree, text);
    const std::size_t configured = section_table.size();
    // The closed root, the tree's root and the 60 numbered directories make 62, so sections left
    // by an earlier configuration would show here.
    ASSERT_EQ(configured, 62u);
    // The clients alternate, so the section kept from the access file has to be judged anew for
    // each request: the first one is let in by name, the second falls under "deny from all".
    for (int round = 0; round < 60; ++round) {
        set_client(round % 2 == 0 ? "pc7.lab.test" : "pc9.other.test", "10.1.2.3");
        const Outcome outcome = evaluate(tree.path("d59/page.html"));
        ASSERT_EQ(outcome.allowed, round % 2 == 0) << round;
        ASSERT_EQ(outcome.options, round % 2 == 0 ? option_includes : 0u) << round;
    }
    EXPECT_EQ(section_table.size(), configured + 1);
    // The client is still the one refused in d59. The file's denial does not reach d58, although
    // its section now stands in the shared table.
    EXPECT_EQ(evaluate(tree.path("d58/page.html")).options, option_indexes);
}

TEST(EvaluateAccess, AuthenticationSettingsOfTheLastNamingSection) {
    TempDirectory tree;
    // Settings merge line by line: a/b replaces the realm alone and keeps the type and the user
    // file of a. The group file belongs to a directory outside the path and must stay unset.
    configure(tree, "<Directory " + tree.path("a") + ">\nAuthType Basic\nAuthName First\nAuthUserFile /u\n"
                    "AllowOverride None\n</Directory>\n"
                    "<Directory " + tree.path("a/b") + ">\nAuthName Second realm\nAllowOverride None\n</Directory>\n"
                    "<Directory " + tree.path("other") + ">\nAuthGroupFile /g\n</Directory>\n");
    // Set after configure(), which would clear it. An evaluation that runs no check must still
    // drop the name, or a request could carry a user who was not authenticated.
    request.auth_user = "left over";
    EXPECT_TRUE(evaluate(tree.path("a/b/x")).allowed);  // no require line: no check
    EXPECT_EQ(auth_settings.auth_type, "Basic");
    EXPECT_EQ(auth_settings.auth_name, "Second realm");
    EXPECT_EQ(auth_settings.auth_user_file, "/u");
    EXPECT_FALSE(auth_settings.auth_group_file.has_value());
    EXPECT_EQ(request.auth_user, "");
    evaluate(tree.path("x"));
    EXPECT_FALSE(auth_settings.auth_type.has_value());  // every evaluation starts afresh
}

TEST(EvaluateAccess, RefusalNeverAsksForAuthentication) {
    TempDirectory tree;
    // The host rules are decided before any password is asked for. A 401 would end the whole test
    // process here, so the return alone shows that the require line was not acted on.
    configure(tree, "<Directory " + tree.path("p") + ">\nAuthType Basic\nAuthName Staff\nAllowOverride None\n"
                    "<Limit GET>\nrequire valid-user\ndeny from all\n</Limit>\n</Directory>\n");
    const Outcome outcome = evaluate(tree.path("p/x.html"));  // returns: no 401
    EXPECT_FALSE(outcome.allowed);
    EXPECT_EQ(outcome.options, 0u);
}

// The require line comes from p and the realm from p/q. A deeper section without require lines
// changes the settings of the check but does not take its place as the section whose requirements
// count.
TEST(EvaluateAccessDeathTest, RequirementRunsTheCheckWithTheLastRealm) {
    TempDirectory tree;
    EXPECT_EXIT(
        {
            configure(tree, "<Directory " + tree.path("p") + ">\nAuthType Basic\nAuthName Staff\n"
                            "AllowOverride None\n<Limit GET>\nrequire valid-user\n</Limit>\n</Directory>\n"
                            "<Directory " + tree.path("p/q") + ">\nAuthName Inner Circle\n</Directory>\n");
            ResponseStream& page = logs_to_standard_error();
            evaluate(tree.path("p/q/x.html"), false, method_get, page);
        },
        ExitedWithCode(1),
        literal_regex("HTTP/1.0 401 Unauthorized\r\n") + ".*" +
            literal_regex("WWW-Authenticate: Basic realm=\"Inner Circle\"\r\n\r\n"));
}

}  // namespace
}  // namespace quillsrv
