// Tests of the symbolic-link options along a translated path.
#include "access/symlinks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "request/request_state.h"
#include "util/test_support.h"

namespace quillsrv {
namespace {

constexpr unsigned char no_options = 0;
constexpr unsigned char owner_match = option_symlinks_if_owner;

// A document root with a real directory, a file and links to both.
struct LinkTree {
    TempDirectory tree;
    std::string base;
    LinkTree() {
        base = tree.make_directory("docs");
        tree.write("docs/real/page.html", "x");
        tree.write("outside/secret.html", "x");
        std::filesystem::create_directory_symlink(base + "/real", base + "/linked");
        std::filesystem::create_symlink(base + "/real/page.html", base + "/real/page-link.html");
        std::filesystem::create_directory_symlink(tree.path("outside"), base + "/escape");
        std::filesystem::create_symlink(base + "/missing", base + "/dangling");
    }
};

TEST(SymlinksPermitted, ByOptions) {
    LinkTree t;
    struct Case {
        std::string_view path;  // below the base
        unsigned char options;
        bool permitted;
    } const cases[] = {
        {"/real/page.html", no_options, true},
        {"/real/", no_options, true},
        {"", no_options, true},
        {"/linked/page.html", no_options, false},
        {"/linked", no_options, false},
        {"/linked/", no_options, false},
        {"/real/page-link.html", no_options, false},
        {"/escape/secret.html", no_options, false},
        {"//real//page.html", no_options, true},
        {"/linked/page.html", option_follow_symlinks, true},
        {"/escape/secret.html", option_all, true},
        {"/linked/page.html", option_indexes | option_exec_cgi, false},
        {"/linked/page.html", owner_match, true},  // the tree's links and files share their owner
        {"/real/page-link.html", owner_match, true},
        {"/dangling", owner_match, false},
        {"/dangling", option_follow_symlinks, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(symlinks_permitted(t.base + std::string(c.path), t.base, c.options), c.permitted) << c.path;
}

TEST(SymlinksPermitted, BaseItselfIsNotJudged) {
    LinkTree t;
    const std::string alias_base = t.base + "/linked";  // an alias target that is a link
    EXPECT_TRUE(symlinks_permitted(alias_base + "/page.html", alias_base, no_options));
    EXPECT_TRUE(symlinks_permitted(alias_base + "/page.html", alias_base + "/", no_options));
    // A base that ends inside a component leaves that component judged.
    EXPECT_FALSE(symlinks_permitted(t.base + "/linked/page.html", t.base + "/link", no_options));
    // No base: every component is judged.
    EXPECT_FALSE(symlinks_permitted(t.base + "/linked/page.html", "", no_options));
    EXPECT_TRUE(symlinks_permitted(t.base + "/real/page.html", "", no_options));
}

TEST(SymlinksPermitted, OwnerMismatchIsRefused) {
    LinkTree t;
    const std::string link = t.base + "/other-owner";
    // A link owned by someone else than its target: a root-owned target for
    // an ordinary user, a re-owned link for root.
    std::filesystem::create_directory_symlink("/", link);
    FileStatus mine;
    ASSERT_EQ(file_status(t.base, mine), 0);
    if (mine.owner == 0) {
        ASSERT_EQ(std::system(("chown -h 4242 '" + link + "'").c_str()), 0);
    }
    EXPECT_FALSE(symlinks_permitted(link + "/etc", t.base, owner_match));
    EXPECT_TRUE(symlinks_permitted(link + "/etc", t.base, owner_match | option_follow_symlinks));
}

}  // namespace
}  // namespace quillsrv
