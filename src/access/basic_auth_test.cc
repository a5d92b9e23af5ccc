// Tests of Basic authentication: credentials, user and group files, the
// require lines and every refusal with its log reason.
#include "access/basic_auth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "access/access_test_support.h"
#include "request/request_state.h"
#include "server/platform_crypt.h"
#include "util/test_support.h"

namespace quillsrv {
namespace {

using ::testing::ExitedWithCode;

// A group of four characters carries three bytes, and the padding is optional: "QUI=" and "QUI"
// both give "AB", the two bits left over being dropped. A lone character after full groups still
// yields a byte: the last "Q" of "QUJDQ" has value 16, and its six bits shifted up by two make 64,
// which is "@". "Pz8/" covers the end of the alphabet, "/" being 63.
TEST(DecodeBase64, Examples) {
    struct Case {
        std::string_view in, out;
    } const cases[] = {
        {"QUJD", "ABC"},       {"QUI=", "AB"},         {"QUI", "AB"},     {"QQ==", "A"},
        {"QQ", "A"},           {"  \tQUJD", "ABC"},    {"QUJD!QUJD", "ABC"}, {"QUJDQ", "ABC@"},
        {"Ym6lCpNlV4YugF==", "bob:secret"},            {"", ""},           {"=QUJD", ""},
        {"YQBi", "a"},  // a zero byte ends the text
        {"Pz8/", "???"},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_base64(c.in, credentials_limit), c.out) << c.in;
}

TEST(DecodeBase64, StaysWithinTheLimit) {
    // 400 characters encode 300 bytes, and each "QQQQ" gives 0x41 0x04 0x10 with no zero among
    // them, so only the limit can shorten the result.
    const std::string long_text(400, 'Q');
    EXPECT_LE(decode_base64(long_text, 256).size(), 256u);
    // The limit falls on a group boundary here: the text encodes "ABCDEF", and the second group
    // must add nothing.
    EXPECT_EQ(decode_base64("QUJDREVG", 3), "ABC");
}

// Most false rows sit one step from a true one: "$6$onlysalt" lacks a second field after the
// identifier, "$$x$y" has an empty identifier, a blank or a colon is outside the alphabet, and the
// DES form is tried with 12 and 14 characters beside the required 13. "$ecret" matters because a
// field wrongly taken for a hash would no longer work as a clear password.
TEST(LooksLikeCryptHash, Shapes) {
    struct Case {
        std::string_view field;
        bool hash;
    } const cases[] = {
        {"$2y$10$abcdefghijklmnopqrstuv", true},
        {"$6$salt$hash.value/x", true},
        {"$5$rounds=1000$salt$hash", true},
        {"$y$j9T$salt$hash", true},
        {"secret", false},
        {"$ecret", false},
        {"$6$onlysalt", false},
        {"$$x$y", false},
        {"$6$sa lt$hash", false},
        {"$6$salt$ha:sh", false},
        {"abNANd1rDfiNc", true},   // DES: salt "ab", then eleven characters
        {"abNANd1rDfiN", false},
        {"abNANd1rDfiNc0", false},
        {"abNANd1r-fiNc", false},
        {"$1$saltsalt$9xy1btjgzLYfb7hivXtC//", true},
    };
    for (const Case& c : cases) EXPECT_EQ(looks_like_crypt_hash(c.field), c.hash) << c.field;
}

TEST(PasswordMatches, ClearText) {
    EXPECT_TRUE(password_matches("secret", "secret"));
    EXPECT_FALSE(password_matches("", ""));  // an empty password opens nothing
    EXPECT_FALSE(password_matches("secret", "Secret"));
    // One text is the start of the other, here and in the next check with the lengths swapped. A
    // comparison that stopped at the shorter length would accept both.
    EXPECT_FALSE(password_matches("secret", "secret2"));
    EXPECT_FALSE(password_matches("secret", "secre"));
    EXPECT_FALSE(password_matches("secret", ""));
    EXPECT_TRUE(password_matches("$ecret", "$ecret"));  // not a hash's shape
}

TEST(PasswordMatches, Hashes) {
    // Each hash is made on the spot with a new setting, so the four methods are checked as the
    // platform's crypt provides them. The assertions inside stop the test at once, because the
    // checks after them mean nothing without a real hash.
    for (std::string_view prefix : {"$2y$", "$2b$", "$6$", "$5$"}) {
        const std::string setting = crypt_make_setting(std::string(prefix));
        ASSERT_FALSE(setting.empty()) << prefix;
        const std::string hash = crypt_hash("open sesame", setting);
        ASSERT_TRUE(hash.starts_with(prefix)) << hash;
        EXPECT_TRUE(looks_like_crypt_hash(hash)) << hash;
        EXPECT_TRUE(password_matches(hash, "open sesame")) << hash;
        EXPECT_FALSE(password_matches(hash, "open sesame!")) << hash;
        EXPECT_FALSE(password_matches(hash, "")) << hash;
        EXPECT_FALSE(password_matches(hash, hash)) << hash;  // the hash itself is no password
    }
    // The identifier "9z" and two more fields give this the shape of a hash, so it is not compared
    // as clear text. A method that cannot be hashed with has to count as a mismatch.
    EXPECT_FALSE(password_matches("$9z$unknown$method", "x"));
}

// The older crypt forms are hashes too: the stored text itself is no
// password.
TEST(PasswordMatches, TraditionalHashes) {
    // These stored texts are constants, both hashes of "secret". The test above only verifies
    // hashes it has just made, so it would not notice a change that broke existing user files.
    struct Case {
        std::string_view stored, sent;
        bool matches;
    } const cases[] = {
        {"abNANd1rDfiNc", "secret", true},
        {"abNANd1rDfiNc", "abNANd1rDfiNc", false},
        {"abNANd1rDfiNc", "secret!", false},
        {"$1$saltsalt$9xy1btjgzLYfb7hivXtC//", "secret", true},
        {"$1$saltsalt$9xy1btjgzLYfb7hivXtC//", "$1$saltsalt$9xy1btjgzLYfb7hivXtC//", false},
        {"", "", false},
        {"plain", "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(password_matches(c.stored, c.sent), c.matches) << c.stored << " " << c.sent;
}

// A protected directory: user and group files and a section requiring
// authentication, with the request's identity reset.
struct AuthFixture {
    // Holds the user and group files whose paths the constructor puts into auth_settings, so keep
    // the fixture in scope until the last check that reads them.
    TempDirectory tree;
    // Starts without require lines; a test fills those of method_get before it calls
    // check_basic_auth.
    DirectorySection section;
    // Writes to the process-wide `request` and `auth_settings`, and nothing restores them
    // afterwards. All four settings are assigned, so values from an earlier test cannot leak in,
    // but a second fixture alive at the same time would take over from the first.
    AuthFixture() {
        // The reset has to come before remote_host is set, or it would wipe it. It also clears
        // auth_user, so a name left by an earlier case cannot satisfy a later expectation.
        request = RequestState{};
        request.remote_host = "pc7.lab.test";
        auth_settings.auth_type = "Basic";
        auth_settings.auth_name = "Staff Only";
        // Several lines exist for one edge case: "bob" appears twice to show that the first line
        // wins, "dave:pa:ss" has to split at its first colon, "Mary Ann" needs quotes in a require
        // line, and "eve:" stores an empty password.
        auth_settings.auth_user_file = tree.write("passwd",
                                                  "# users\n"
                                                  "\n"
                                                  "bob:builder\n"
                                                  "alice:wonder\n"
                                                  "carol:sing\n"
                                                  "dave:pa:ss\n"
                                                  "Mary Ann:lamb\n"
                                                  "eve:\n"
                                                  "bob:second line\n"
                                                  "hashed:" + crypt_hash("hidden", crypt_make_setting("$6$")) + "\n");
        // "staff" is spread over two lines, so dave and carol are members only if the search goes
        // on after the first. The blank after "staff:" gives that line an empty first member,
        // which "other:carol" does not have.
        auth_settings.auth_group_file = tree.write("group",
                                                   "# groups\n"
                                                   "staff: bob alice\n"
                                                   "other:carol\n"
                                                   "staff:dave carol\n");
        // The refusal reasons quote this pattern, so the expected log texts below depend on it.
        section.pattern = "/q/private/";
    }
    // Replaces the lines for GET and leaves other methods without any.
    void require(std::initializer_list<std::string_view> lines) {
        section.require_lines[method_get].assign(lines.begin(), lines.end());
    }
};

// Builds an Authorization value by packing three bytes into 24 bits and writing them as four 6-bit
// digits. "eve" is 0x657665, which splits into 25, 23, 25 and 37 and comes out as "ZXZl".
std::string basic(std::string_view credentials) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "Basic ";
    for (std::size_t i = 0; i < credentials.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(credentials[i]) << 16;
        // Without the cast, a byte of 0x80 or more in a signed char would be sign-extended, and
        // its high bits would overwrite those of the byte before it.
        if (i + 1 < credentials.size()) v |= static_cast<unsigned char>(credentials[i + 1]) << 8;
        if (i + 2 < credentials.size()) v |= static_cast<unsigned char>(credentials[i + 2]);
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        // A missing second or third byte is written as "=": one byte left over gives two of them,
        // two bytes give one.
        out += i + 1 < credentials.size() ? alphabet[v >> 6 & 63] : '=';
        out += i + 2 < credentials.size() ? alphabet[v & 63] : '=';
    }
    return out;
}

// check_basic_auth returns only on success. A wrong refusal would end the whole test program
// rather than fail one expectation, so getting past the call is already part of the result.
TEST(CheckBasicAuth, Accepts) {
    struct Case {
        std::string_view credentials;
        // The trailing underscore is needed because `requires` is a keyword in C++20.
        std::vector<std::string_view> requires_;
        std::string_view user;
    } const cases[] = {
        {"bob:builder", {"valid-user"}, "bob"},
        {"alice:wonder", {"user \"Mary Ann\" bob", "user alice"}, "alice"},
        {"Mary Ann:lamb", {"user \"Mary Ann\" bob"}, "Mary Ann"},
        {"bob:builder", {"user \"Mary Ann\" bob"}, "bob"},
        {"bob:builder", {"user \"bob"}, "bob"},  // an open quote runs to the end
        {"alice:wonder", {"group staff"}, "alice"},
        {"carol:sing", {"group staff"}, "carol"},  // the second line for staff
        {"carol:sing", {"group wheel staff"}, "carol"},
        {"carol:sing", {"group other"}, "carol"},
        {"carol:sing", {"group staff", "valid-user"}, "carol"},
        {"dave:pa:ss", {"user dave"}, "dave"},  // later colons belong to the password
        {"hashed:hidden", {"user hashed"}, "hashed"},
    };
    for (const Case& c : cases) {
        // A new fixture each turn resets the request, so auth_user can only come from this turn's
        // call.
        AuthFixture f;
        f.section.require_lines[method_get].assign(c.requires_.begin(), c.requires_.end());
        request.auth_line = basic(c.credentials);
        check_basic_auth(f.section, method_get, standard_error);
        EXPECT_EQ(request.auth_user, c.user) << c.credentials;
    }
    AuthFixture f;
    f.require({"valid-user"});
    // substr(6) drops the "Basic " that basic() puts in front, so that more blanks can stand
    // there. Neither those nor the words after the credentials may matter.
    request.auth_line = "Basic    " + basic("bob:builder").substr(6) + "  trailing words";
    check_basic_auth(f.section, method_get, standard_error);
    EXPECT_EQ(request.auth_user, "bob");
    request.auth_line = basic("carol:sing");
    // "carol:sing" is ten bytes, three full groups and one byte over, hence two "=". The assertion
    // makes sure that the cut below takes padding and no digits.
    ASSERT_TRUE(request.auth_line.ends_with("=="));
    request.auth_line.resize(request.auth_line.size() - 2);  // without the padding
    // auth_user still holds "bob" from the call before, so finding "carol" shows that the name was
    // replaced.
    check_basic_auth(f.section, method_get, standard_error);
    EXPECT_EQ(request.auth_user, "carol");
}

// Every refusal: the page it ends with and the reason in the error log
// ("<remote_host> authorization: <reason>"); the transfer-log line carries
// the user name that was tried.
TEST(CheckBasicAuthDeathTest, Refusals) {
    // What a row changes in the otherwise working fixture; the switch below applies it.
    enum Tweak { none, no_type, digest, no_name, no_user_file, lower_basic, missing_user_file, no_group_file };
    struct Case {
        std::string_view label;
        Tweak tweak;
        std::string_view auth_line;  // "" for none; otherwise credentials for basic()
        std::vector<std::string_view> requires_;
        int status;
        // Matched as the whole text between the "] " before it and the line end, so the reason may
        // not have anything added to it.
        std::string_view logged;  // the error-log text
    } const cases[] = {
        {"no AuthType", no_type, "bob:builder", {"valid-user"}, 500,
         "quillsrv: authorization required for /q/private/ but not configured"},
        {"AuthType Digest", digest, "bob:builder", {"valid-user"}, 500,
         "pc7.lab.test authorization: unknown authorization type Digest for /q/private/"},
        {"no AuthName", no_name, "bob:builder", {"valid-user"}, 500, "quillsrv: need AuthName for /q/private/"},
        {"no AuthUserFile", no_user_file, "bob:builder", {"valid-user"}, 500,
         "quillsrv: need AuthUserFile for /q/private/"},
        {"scheme case", lower_basic, "bob:builder", {"valid-user"}, 401, "pc7.lab.test authorization: type mismatch"},
        {"user file missing", missing_user_file, "bob:builder", {"valid-user"}, 500,
         "Could not open user file /nonexistent/passwd"},
        {"unknown user", none, "zed:builder", {"valid-user"}, 401, "pc7.lab.test authorization: user zed not found"},
        {"wrong password", none, "bob:Builder", {"valid-user"}, 401,
         "pc7.lab.test authorization: user bob: password mismatch"},
        {"second line never read", none, "bob:second line", {"valid-user"}, 401,
         "pc7.lab.test authorization: user bob: password mismatch"},
        {"empty password", none, "eve:", {"valid-user"}, 401, "pc7.lab.test authorization: user eve: password mismatch"},
        {"no colon: an empty password", none, "eve", {"valid-user"}, 401,
         "pc7.lab.test authorization: user eve: password mismatch"},
        {"wrong hashed password", none, "hashed:hidden!", {"valid-user"}, 401,
         "pc7.lab.test authorization: user hashed: password mismatch"},
        {"group without file", no_group_file, "bob:builder", {"group staff", "valid-user"}, 401,
         "pc7.lab.test authorization: group required for /q/private/, bad groupfile"},
        {"other require", none, "bob:builder", {"users bob"}, 401,
         "pc7.lab.test authorization: require not followed by user or group"},
        {"not admitted", none, "carol:sing", {"user bob alice", "group wheel"}, 401,
         "pc7.lab.test authorization: user carol denied"},
        {"names are exact", none, "bob:builder", {"user Bob", "user \"bob \""}, 401,
         "pc7.lab.test authorization: user bob denied"},
    };
    for (const Case& c : cases) {
        // The name is stored once the credentials are decoded, after the
        // scheme test.
        const std::string user =
            c.tweak == lower_basic ? "-" : std::string(c.auth_line.substr(0, c.auth_line.find(':')));
        // Log lines are written at once, the page when the stream is flushed.
        std::string expected = literal_regex("] " + std::string(c.logged) + "\n") + ".*";
        expected += c.status == 500 ? literal_regex("HTTP/1.0 500 Server Error\r\n")
                                    : literal_regex("HTTP/1.0 401 Unauthorized\r\n");
        // Only the 401 rows also look for the transfer-log line, which must name the user that was
        // tried.
        if (c.status == 401) expected += ".*" + literal_regex("pc7.lab.test - " + user + " [");
        // The statement runs in a child process, so its changes to the global settings and its
        // exit do not reach the next row. The pattern is matched in the parent and is therefore
        // built outside.
        EXPECT_EXIT(
            {
                AuthFixture f;
                f.section.require_lines[method_get].assign(c.requires_.begin(), c.requires_.end());
                request.auth_line = basic(c.auth_line);
                switch (c.tweak) {
                case none: break;
                // The changes come after the fixture is built, since its constructor sets every
                // field. An empty optional stands for a directive that no section named.
                case no_type: auth_settings.auth_type.reset(); break;
                case digest: auth_settings.auth_type = "Digest"; break;
                case no_name: auth_settings.auth_name.reset(); break;
                case no_user_file: auth_settings.auth_user_file.reset(); break;
                // The setting changes, not the header, which still begins with "Basic". The row
                // expects a 401 type mismatch, unlike the 500 for Digest: the scheme in the header
                // is compared with regard to case.
                case lower_basic: auth_settings.auth_type = "basic"; break;
                case missing_user_file: auth_settings.auth_user_file = "/nonexistent/passwd"; break;
                // The row also lists "valid-user", which would admit bob, but the unreadable group
                // file refuses him at the group line before it.
                case no_group_file: auth_settings.auth_group_file = "/nonexistent/group"; break;
                }
                ResponseStream& page = logs_to_standard_error();
                check_basic_auth(f.section, method_get, page);
            },
            ExitedWithCode(1), expected)
            << c.label;
    }
}

// The fixture leaves auth_line empty. The "^" and the "[^[]*" stretches prove that no reason is
// logged: an error-log line carries a bracketed part before its text, which would break the match
// before the transfer-log line. The user there is "-", as no name was decoded.
TEST(CheckBasicAuthDeathTest, NoHeaderIsChallengedWithoutReason) {
    EXPECT_EXIT(
        {
            AuthFixture f;
            f.require({"valid-user"});
            auth_settings.auth_user_file.reset();  // a header is asked for first
            ResponseStream& page = logs_to_standard_error();
            check_basic_auth(f.section, method_get, page);
        },
        ExitedWithCode(1),
        "^" + literal_regex("HTTP/1.0 401 Unauthorized\r\n") + "[^[]*" +
            literal_regex("Content-type: text/html\r\nWWW-Authenticate: Basic realm=\"Staff Only\"\r\n\r\n") + "[^[]*" +
            literal_regex("pc7.lab.test - - ["));
}

// User and group files may be named by per-directory files: one that is not
// a regular file (a named pipe would wait for a writer for ever) counts as
// one that cannot be opened.
TEST(CheckBasicAuthDeathTest, OnlyRegularUserAndGroupFilesAreRead) {
    TempDirectory tree;
    const std::string pipe = tree.path("pipe");
    // Asserted because a missing pipe would pass the checks below for the wrong reason: a file
    // that does not exist is refused as well.
    ASSERT_EQ(std::system(("mkfifo '" + pipe + "'").c_str()), 0);
    // A watchdog ends a read that would never return.
    auto watchdog = [] {
        // Must be started inside the child process, as threads do not survive a fork. It is
        // detached because the main thread may be stuck in the read and could never join it.
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::seconds(5));
            // Neither check below expects status 2, so a blocked read shows up as a failure
            // instead of hanging the test run.
            std::_Exit(2);
        }).detach();
    };
    // A refused group file is reported by the return value alone, so the child turns it into a
    // status: 3 if either path loads, 0 if both are refused.
    EXPECT_EXIT(
        {
            watchdog();
            std::_Exit(load_group_file(pipe, standard_error) || load_group_file(tree.root, standard_error) ? 3 : 0);
        },
        ExitedWithCode(0), "");
    // A directory can be opened for reading on POSIX systems, so it tests the check for a regular
    // file and not just a failing open. Unlike the group file, a refused user file ends the
    // process, with status 1.
    for (const std::string& file : {pipe, tree.root}) {
        EXPECT_EXIT(
            {
                watchdog();
                AuthFixture f;
                f.require({"valid-user"});
                auth_settings.auth_user_file = file;
                request.auth_line = basic("bob:builder");
                ResponseStream& page = logs_to_standard_error();
                check_basic_auth(f.section, method_get, page);
            },
            ExitedWithCode(1), literal_regex("] Could not open user file " + file + "\n"))
            << file;
    }
}

TEST(UserInGroup, SeveralLinesForOneGroup) {
    AuthFixture f;
    // The group list is shared by the whole process, and user_in_group searches whatever was
    // loaded last, so loading has to come first.
    ASSERT_TRUE(load_group_file(*auth_settings.auth_group_file, standard_error));
    // "Staff" and "bo" show that group and member names must match in full and in case, not by
    // their beginning.
    struct Case {
        std::string_view user, group;
        bool member;
    } const cases[] = {
        {"bob", "staff", true},   {"alice", "staff", true}, {"dave", "staff", true},
        {"carol", "staff", true}, {"carol", "other", true}, {"bob", "other", false},
        {"", "staff", true},  // 'staff: bob' has an empty first member
        {"", "other", false},     {"bob", "Staff", false},  {"bo", "staff", false},
    };
    for (const Case& c : cases) EXPECT_EQ(user_in_group(c.user, c.group), c.member) << c.user << " " << c.group;
    free_group_list();
    // The same lookup succeeded above, so only the emptied list can make it fail.
    EXPECT_FALSE(user_in_group("bob", "staff"));
    EXPECT_FALSE(load_group_file("/nonexistent/group", standard_error));
}

TEST(FindUserPassword, FirstLineWins) {
    AuthFixture f;
    // Reused by the calls below; the expected passwords all differ, so a call that left the old
    // one in place would be noticed.
    std::string password;
    ASSERT_TRUE(find_user_password("bob", password, standard_error));
    EXPECT_EQ(password, "builder");
    ASSERT_TRUE(find_user_password("dave", password, standard_error));
    EXPECT_EQ(password, "pa:ss");
    ASSERT_TRUE(find_user_password("Mary Ann", password, standard_error));
    EXPECT_EQ(password, "lamb");
    // An unknown name is an ordinary false return; only a user file that cannot be read ends the
    // process.
    EXPECT_FALSE(find_user_password("Bob", password, standard_error));
    EXPECT_FALSE(find_user_password("# users", password, standard_error));
}

// An unknown name is verified against the first hash of the file, so that
// it costs what a wrong password for a known name does.
TEST(FindUserPassword, UnknownNameGivesTheFirstHashAsStandIn) {
    // 4 is the lowest cost bcrypt allows, which keeps the test quick.
    const std::string bcrypt = crypt_hash("x", crypt_make_setting("$2y$", 4));
    const std::string sha = crypt_hash("x", crypt_make_setting("$6$"));
    struct Case {
        std::string lines;
        std::string_view name;
        bool found;
        std::string stand_in;
    } const cases[] = {
        {"bob:plain\ncarol:" + bcrypt + "\nerin:" + sha + "\n", "zed", false, bcrypt},
        {"erin:" + sha + "\ncarol:" + bcrypt + "\n", "zed", false, sha},
        {"bob:plain\nann:$ecret\n", "zed", false, ""},
        {"carol:" + bcrypt + "\n", "carol", true, ""},
    };
    TempDirectory tree;
    for (const Case& c : cases) {
        // Rewrites the same file for each row. Only the user file matters to the lookup, so no
        // AuthFixture is needed.
        auth_settings.auth_user_file = tree.write("passwd", c.lines);
        std::string password, stand_in = "left over";
        EXPECT_EQ(find_user_password(c.name, password, standard_error, &stand_in), c.found) << c.lines;
        if (!c.found) {
            EXPECT_EQ(stand_in, c.stand_in) << c.lines;
        }
    }
}

}  // namespace
}  // namespace quillsrv
