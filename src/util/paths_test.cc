// Tests of the path routines and of the file routines on a temporary tree.
#include "util/paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace quillsrv {
namespace {

namespace fs = std::filesystem;

// Runs both join routines over the same rows, so they can't drift apart. An empty directory counts
// as lacking its slash and gives "/a".
TEST(JoinPath, PutsOneSlashBetween) {
    struct Case {
        std::string_view directory, name, path;
    } const cases[] = {
        {"/docs", "a.html", "/docs/a.html"},
        {"/docs/", "a.html", "/docs/a.html"},
        {"", "a", "/a"},
        {"/docs", "", "/docs/"},
    };
    // Starts out longer than the results and is reused by each row, so text left over from an
    // earlier value would show up in the comparison.
    std::string into = "an older and longer text in the way";
    for (const Case& c : cases) {
        EXPECT_EQ(join_path(c.directory, c.name), c.path);
        join_path_into(into, c.directory, c.name);
        EXPECT_EQ(into, c.path);
    }
}

TEST(CopyWithTrailingSlash, AppendsWhenMissing) {
    EXPECT_EQ(copy_with_trailing_slash("/docs"), "/docs/");
    EXPECT_EQ(copy_with_trailing_slash("/docs/"), "/docs/");
    EXPECT_EQ(copy_with_trailing_slash(""), "/");
}

TEST(CountSlashes, CountsEverySlash) {
    EXPECT_EQ(count_slashes("/quillsrv/icons/"), 3);
    EXPECT_EQ(count_slashes("a"), 0);
}

// 'C:/a/b/c' has three slashes, so an n of 4 or 9 is never reached and the whole path comes back.
TEST(PathUpToSlash, CutsBeforeTheNthSlash) {
    struct Case {
        std::string_view path;
        int n;
        std::string_view prefix;
    } const cases[] = {
        {"C:/a/b/c", 1, "C:"}, {"C:/a/b/c", 2, "C:/a"},     {"C:/a/b/c", 3, "C:/a/b"}, {"C:/a/b/c", 4, "C:/a/b/c"},
        {"C:/a/b/c", 9, "C:/a/b/c"}, {"/a/b", 1, ""}, {"/a/b", 2, "/a"}, {"", 1, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(path_up_to_slash(c.path, c.n), c.prefix) << c.path << " " << c.n;
}

// A run at either end also shrinks to one slash and is not removed: '//x//' gives '/x/'.
TEST(CollapseSlashes, FoldsRuns) {
    struct Case {
        std::string_view in, out;
    } const cases[] = {{"a///b//c", "a/b/c"}, {"//x//", "/x/"}, {"abc", "abc"}, {"", ""}};
    for (const Case& c : cases) {
        std::string path(c.in);
        collapse_slashes(path);
        EXPECT_EQ(path, c.out) << c.in;
    }
}

// The k <= 3 rule shows in two rows: in '/a../x' the second dot is at 3, so '/a..' goes, while in
// '/ab../x' it is at 4 with "b" before the dots, so the text stays. A ".." at the very end counts
// as a reference whatever precedes it, hence '/x/y..' gives '/x'. With no segment left to remove,
// only the reference itself goes.
TEST(RemoveParentSegments, RemovesEachReferenceWithItsSegment) {
    struct Case {
        std::string_view in, out;
    } const cases[] = {
        {"/a/b/../c", "/a/c"},
        {"/a/b/..", "/a"},
        {"/a/..", ""},
        {"/../x", "/x"},
        {"../x", "/x"},
        {"/a/../../b", "/b"},
        {"/x/y..", "/x"},
        {"/a../x", "/x"},
        {"/ab../x", "/ab../x"},
        {"a/.../b", "a/.../b"},
        {"/a/b/c/../../d", "/a/d"},
        {"/x/../../etc/passwd", "/etc/passwd"},
        {"/a/b../../c", "/a/c"},
        {"..", ""},
        {"/plain/path.html", "/plain/path.html"},
    };
    for (const Case& c : cases) {
        std::string path(c.in);
        remove_parent_segments(path);
        EXPECT_EQ(path, c.out) << c.in;
    }
}

// Covers the order of the three steps. If parents went first, '/public/./../private/' would lose
// "." as the segment before ".." and end as '/public/private/'.
TEST(MakeCanonicalPath, GivesEverySpellingOneForm) {
    struct Case {
        std::string_view in, out;
    } const cases[] = {
        {"/private/", "/private/"},
        {"/./private/", "/private/"},
        {"/private/./", "/private/"},
        {"/private/.", "/private/"},
        {"/a/./b/./c", "/a/b/c"},
        {"/././private/x", "/private/x"},
        {"//private//x", "/private/x"},
        {"/.//private/", "/private/"},
        {"/public/../private/", "/private/"},
        {"/public/./../private/", "/private/"},   // dots go before parents
        {"/public/.././private/", "/private/"},
        {"/a/b/../../private/", "/private/"},
        {"/../private/", "/private/"},
        {"/.", "/"},
        {".", ""},
        {"/..", ""},
        {"/a/..", ""},
        {"./x", "x"},
        {"x/./y", "x/y"},
        {"/.x/x./.../y", "/.x/x./.../y"},        // names that only hold dots stay
        {"/a/.../b", "/a/.../b"},
        {"/x/y..", "/x"},                        // parent references as before
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string path(c.in);
        make_canonical_path(path);
        EXPECT_EQ(path, c.out) << c.in;
        // The result keeps its form.
        std::string again = path;
        // A second pass must change nothing; otherwise a path canonicalised twice could differ
        // from the text the access rules compare.
        make_canonical_path(again);
        EXPECT_EQ(again, path) << c.in;
    }
}

// Checks properties instead of listed results, over all 1093 paths of length 0 to 6 (1 + 3 + 9 +
// ... + 729).
TEST(MakeCanonicalPath, ResultHasNoDotSegmentOrDoubleSlash) {
    // Every path of up to six characters over the alphabet that matters.
    const std::string_view alphabet = "/.a";
    for (int length = 0; length <= 6; ++length) {
        int combinations = 1;
        for (int i = 0; i < length; ++i) combinations *= static_cast<int>(alphabet.size());
        // Each n is read as a base-3 number, lowest digit first, one digit per character: with
        // length 2, n = 5 has the digits 2 and 1 and gives 'a.'.
        for (int n = 0; n < combinations; ++n) {
            std::string path;
            for (int i = 0, rest = n; i < length; ++i, rest /= static_cast<int>(alphabet.size()))
                path.push_back(alphabet[rest % alphabet.size()]);
            std::string canonical = path;
            make_canonical_path(canonical);
            // The added slashes let one search find a "." or ".." segment at the front, in the
            // middle or at the end. The "//" check uses the unframed text, since framing '/a'
            // would itself make a double slash.
            const std::string framed = "/" + canonical + "/";
            EXPECT_EQ(framed.find("/./"), std::string::npos) << path << " gave " << canonical;
            EXPECT_EQ(canonical.find("//"), std::string::npos) << path << " gave " << canonical;
            EXPECT_EQ(framed.find("/../"), std::string::npos) << path << " gave " << canonical;
            std::string again = canonical;
            make_canonical_path(again);
            EXPECT_EQ(again, canonical) << path;
        }
    }
}

// A count of 0 inserts in front, and a count equal to the length with an empty replacement leaves
// nothing.
TEST(ReplacePrefix, ReplacesTheFirstCharacters) {
    std::string text = "/old/x.html";
    replace_prefix(4, text, "ftp://h/new");
    EXPECT_EQ(text, "ftp://h/new/x.html");
    text = "/a.html";
    replace_prefix(0, text, "/www");
    EXPECT_EQ(text, "/www/a.html");
    text = "abc";
    replace_prefix(3, text, "");
    EXPECT_EQ(text, "");
}

TEST(HasUrlScheme, WantsLettersColonAndTwoSlashes) {
    struct Case {
        std::string_view text;
        bool scheme;
    } const cases[] = {
        {"ftp://h/x", true}, {"mailto:x", false}, {"/x", false},   {"h2://x", false}, {"://x", true},
        {"a+b://x", false},  {"http:/x", false},  {"HTTP://x", true}, {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(has_url_scheme(c.text), c.scheme) << c.text;
}

// 'a/' is under three characters and 'C:/' has a colon before its slash, so both stay. Only one
// slash goes per call: '/d//' gives '/d/'.
TEST(StripOneTrailingSlash, KeepsShortAndDrivePaths) {
    struct Case {
        std::string_view in, out;
        bool removed;
    } const cases[] = {
        {"C:/", "C:/", false}, {"a/", "a/", false}, {"/", "/", false}, {"/x/", "/x", true},
        {"/x\\", "/x", true},  {"/docs/", "/docs", true}, {"/docs", "/docs", false}, {"/d//", "/d/", true},
    };
    for (const Case& c : cases) {
        std::string path(c.in);
        EXPECT_EQ(strip_one_trailing_slash(path), c.removed) << c.in;
        EXPECT_EQ(path, c.out) << c.in;
    }
}

// A second dot does not restart the extension count: in 'archive.tar.gz' the letters of "tar" use
// up the three, so "gz" is dropped but its dot stays.
TEST(ShortNameForm, KeepsEightAndThree) {
    struct Case {
        std::string_view in, out;
        bool dropped;
    } const cases[] = {
        {"C:/quillsrv/docs/longfilename.html", "C:/quillsrv/docs/longfile.htm", true},
        {"archive.tar.gz", "archive.tar.", true},
        {"/docs/index.htm", "/docs/index.htm", false},
        {"\\verylongdirectory\\x", "\\verylong\\x", true},
        {"", "", false},
    };
    for (const Case& c : cases) {
        // Old content shows that the output is cleared first, even for an empty path.
        std::string out = "old";
        EXPECT_EQ(short_name_form(c.in, out), c.dropped) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
    }
}

// With a prefix only in the pattern, '/quillsrv/docs' is compared as 'C:/quillsrv/docs', so a "D:"
// pattern fails. With one only in the path, 'D:/x' is compared as '/x'. With both, the texts are
// compared as they stand, and case counts.
TEST(PathMatchesPattern, ReconcilesDrivePrefixes) {
    struct Case {
        std::string_view path, pattern;
        bool matches;
    } const cases[] = {
        {"/quillsrv/docs", "C:/quillsrv/*", true},
        {"/quillsrv/docs", "D:/quillsrv/*", false},
        {"D:/x", "/x", true},
        {"c:/x", "C:/x", false},
        {"/docs/a", "/docs/*", true},
        {"/docs/a", "/other/*", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(path_matches_pattern(c.path, c.pattern) == 0, c.matches) << c.path << " ~ " << c.pattern;
}

// A temporary tree: dir/, dir/longfilename.html and its short twin
// dir/longfile.htm.
class FileRoutines : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's trees.
        root = fs::temp_directory_path() / ("quillsrv-paths-" + std::to_string(current_process_id()));
        fs::create_directories(root / "dir");
        write_file(root / "dir" / "longfilename.html", "long");
        write_file(root / "dir" / "longfile.htm", "short");
        // The current directory belongs to the whole process and EnterDirectoryOf changes it, so
        // it is saved here for TearDown.
        saved_directory = fs::current_path();
    }
    void TearDown() override {
        // Must come before the removal, or the process could be standing inside the tree being
        // deleted.
        fs::current_path(saved_directory);
        fs::remove_all(root);
    }
    static void write_file(const fs::path& path, std::string_view text) {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        // A failed assertion returns from this helper only; SetUp carries on and the test is
        // marked as failed.
        ASSERT_NE(file, nullptr);
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
    // `relative` must not start with "/": joining an absolute path would replace the root. A
    // trailing separator is kept, which the tests rely on.
    std::string at(std::string_view relative) const { return (root / relative).string(); }

    fs::path root;
    fs::path saved_directory;
};

// Either kind of separator is dropped, but "/" itself is kept, since removing it would leave an
// empty path. The size 4 is the length of the text "long" written by SetUp.
TEST_F(FileRoutines, StatDropsOneTrailingSeparator) {
    FileStatus status;
    EXPECT_EQ(stat_with_fallback(at("dir/"), status), 0);
    EXPECT_TRUE(status.is_directory);
    EXPECT_EQ(stat_with_fallback(at("dir\\"), status), 0);
    EXPECT_EQ(stat_with_fallback(at("dir/longfilename.html"), status), 0);
    EXPECT_TRUE(status.is_regular);
    EXPECT_EQ(status.size, 4);
    EXPECT_EQ(stat_with_fallback(at("dir/missing"), status), -1);
    // Asked directly after the failed lookup, before another file call can replace the error.
    EXPECT_TRUE(last_error_is_missing());
    EXPECT_EQ(stat_with_fallback("/", status), 0);
    EXPECT_TRUE(status.is_directory);
}

TEST_F(FileRoutines, PathIsDirectory) {
    EXPECT_TRUE(path_is_directory(at("dir")));
    EXPECT_TRUE(path_is_directory(at("dir/")));
    EXPECT_FALSE(path_is_directory(at("dir/longfile.htm")));
    EXPECT_FALSE(path_is_directory(at("missing")));
}

TEST_F(FileRoutines, CopiedPathsAreCutAtTheLimit) {
    // A path of more than 255 characters is looked up by its first 255.
    std::string path = at("dir");
    // Slashes fill the path up to exactly 255 characters, so '/missing' begins just past the cut
    // and is never looked up. A 40-character path gets 215 slashes. The tree's path must be no
    // longer than the limit, as the unsigned subtraction would wrap.
    std::string padded = path + std::string(path_limit - path.size(), '/') + "/missing";
    EXPECT_TRUE(path_is_directory(padded));
}

// With the long file gone, its short form still names an existing file, so a retry would succeed
// here. Both lookups failing shows that none is made.
TEST_F(FileRoutines, ShortNameRetryIsOff) {
    // The long name of a file that exists only under its short form is not found.
    fs::remove(root / "dir" / "longfilename.html");
    FileStatus status;
    EXPECT_EQ(stat_with_fallback(at("dir/longfilename.html"), status), -1);
    EXPECT_EQ(open_file_with_fallback(at("dir/longfilename.html")), -1);
    // Opening the twin directly proves that it exists, so the failures above can't come from a
    // missing file. The test owns the descriptor and has to close it.
    int fd = open_file_with_fallback(at("dir/longfile.htm"));
    EXPECT_GE(fd, 0);
    close_handle(fd);
}

TEST_F(FileRoutines, OpenDirListsEntries) {
    std::vector<std::string> names;
    ASSERT_TRUE(open_dir_with_fallback(at("dir/"), names));
    // Directory entries come in no fixed order, so they are sorted before the comparison. The
    // listing includes "." and "..".
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "longfile.htm", "longfilename.html"}));
    EXPECT_FALSE(open_dir_with_fallback(at("missing/"), names));
}

TEST_F(FileRoutines, EnterDirectoryOf) {
    enter_directory_of(at("dir/longfile.htm"));
    // The temporary directory may be reached through a symbolic link, while the current path is
    // reported resolved; canonical brings the expected side to the same form.
    EXPECT_EQ(fs::current_path(), fs::canonical(root / "dir"));
    fs::path before = fs::current_path();
    // Without a slash no change of directory is attempted; the next call attempts one and fails.
    // Neither may move the process.
    enter_directory_of("nothing-with-a-slash");
    enter_directory_of(at("missing/x"));  // a failure is ignored
    EXPECT_EQ(fs::current_path(), before);
}

TEST(FileIsExecutable, IsTrueForEveryFile) {
    FileStatus status;
    // The flag is cleared on purpose: the status passed in is not consulted, so the answer stays
    // true.
    status.is_executable = false;
    EXPECT_TRUE(file_is_executable(status));
}

}  // namespace
}  // namespace quillsrv
