// Tests of the server configuration reader.
#include "config/server_config.h"

#include <gtest/gtest.h>

#include <string>

#include "config/config_test_support.h"

namespace quillsrv {
namespace {

using ::testing::ExitedWithCode;

// Feeds configuration text to the server configuration reader and checks the global
// server_settings it leaves behind. The fixture supplies the two values the reader takes from its
// caller, server root and configuration path; the reader resets the other fields itself. Accepted
// lines are checked by reading fields back, the one error that does not stop the reading through a
// captured message stream, and fatal errors in a child process by exit status and output.
struct ServerConfigTest : ::testing::Test {
    TempRoot root;

    // Called again for each row of the keyword table, so it must leave the same starting state
    // every time.
    void SetUp() override {
        server_settings = ServerSettings{};
        // The server root and config_path are the only fields that survive parse_server_config, so
        // setting them here before the parse has an effect; a value given to another field would
        // be lost.
        server_settings.server_root = root.path();
        server_settings.config_path = root.path("conf/httpd.cnf");
        // ServerRoot accepts only an existing directory, so the rows that move the root to "@/srv"
        // need this one.
        root.make_directory("srv");
    }
    // Writes the configuration file (with "@" standing for the root) and
    // reads it.
    void read(std::string_view text, ResponseStream& messages = standard_error) {
        // This must be the file config_path names. The stream argument matters only to tests that
        // look at messages without ending the process.
        root.write("conf/httpd.cnf", text);
        parse_server_config(messages);
    }
};

TEST_F(ServerConfigTest, CommentsAndEmptyLinesLeaveTheDefaults) {
    // Stale values in two fields show that the reader starts from fresh defaults: port must return
    // to 80 and server_name to having no value, though the file mentions neither.
    server_settings.port = 1;
    server_settings.server_name = "stale";
    // Covers a comment, an empty line, an indented comment and a line holding only a tab; none may
    // be taken for a keyword.
    read("# a comment\n\n   # indented comment\n\t\n");
    const ServerSettings& s = server_settings;
    EXPECT_TRUE(s.standalone);
    EXPECT_EQ(s.port, 80);
    EXPECT_EQ(s.server_root, root.path());
    // The six file paths have no default of their own in the structure; the reader builds them
    // from the server root before it opens the file, so they are set even when no line names them.
    EXPECT_EQ(s.error_log_path, root.path() + "/logs/error.log");
    EXPECT_EQ(s.transfer_log_path, root.path() + "/logs/access.log");
    EXPECT_EQ(s.pid_file_path, root.path() + "/logs/httpd.pid");
    EXPECT_EQ(s.server_admin, "webmaster");
    // No value at all, which differs from the empty string a ServerName line without a word would
    // store.
    EXPECT_FALSE(s.server_name.has_value());
    EXPECT_EQ(s.config_path, root.path("conf/httpd.cnf"));
    EXPECT_EQ(s.resource_config_path, root.path() + "/conf/srm.cnf");
    EXPECT_EQ(s.access_config_path, root.path() + "/conf/access.cnf");
    EXPECT_EQ(s.types_config_path, root.path() + "/conf/mime.typ");
    EXPECT_EQ(s.timeout, 1200);
    EXPECT_FALSE(s.identity_check);
    EXPECT_EQ(s.max_processes, 256);
    EXPECT_EQ(s.listen_address, "*");
    EXPECT_TRUE(s.reverse_lookups);
    EXPECT_TRUE(s.trusted_proxies.empty());
}

// Order matters for paths: ServerRoot rebuilds all six, so an ErrorLog line before it is lost,
// while one after it joins the new root, giving "@/srv/my.log". Only a leading "/" is absolute
// here, so "C:/logs/e.log" lands below the root. Port and Timeout take leading digits, "81x"
// giving 81. In "Port 81" followed by "Port 82" without a final newline, the last line has no
// effect and 81 stays.
TEST_F(ServerConfigTest, KeywordsSetTheirFields) {
    // "@" stands for the server root given on the command line.
    struct Case {
        std::string_view text;
        // Called after the parse, so it sees the row's result; numbers and flags become text, with
        // "1" for true, to share one expected type.
        std::string (*field)();
        std::string_view expected;
    } const cases[] = {
        {"ErrorLog my.log\nServerRoot @/srv\n", [] { return server_settings.error_log_path; }, "@/srv/logs/error.log"},
        {"ServerRoot @/srv\nErrorLog my.log\n", [] { return server_settings.error_log_path; }, "@/srv/my.log"},
        {"ServerRoot @/srv/\n", [] { return server_settings.error_log_path; }, "@/srv/logs/error.log"},
        {"serverroot @/srv\n", [] { return server_settings.server_root; }, "@/srv"},
        {"ServerRoot @/srv\n", [] { return server_settings.types_config_path; }, "@/srv/conf/mime.typ"},
        {"ServerRoot @/srv\n", [] { return server_settings.config_path; }, "@/conf/httpd.cnf"},
        {"ErrorLog C:/logs/e.log\n", [] { return server_settings.error_log_path; }, "@/C:/logs/e.log"},
        {"ErrorLog /logs/e.log\n", [] { return server_settings.error_log_path; }, "/logs/e.log"},
        {"TransferLog logs/t.log\n", [] { return server_settings.transfer_log_path; }, "@/logs/t.log"},
        {"PidFile /run/q.pid\n", [] { return server_settings.pid_file_path; }, "/run/q.pid"},
        {"AccessConfig conf/a.cnf\n", [] { return server_settings.access_config_path; }, "@/conf/a.cnf"},
        {"RESOURCECONFIG r.cnf\n", [] { return server_settings.resource_config_path; }, "@/r.cnf"},
        {"TypesConfig /etc/m.typ extra\n", [] { return server_settings.types_config_path; }, "/etc/m.typ"},
        {"ServerAdmin root@example.org\n", [] { return server_settings.server_admin; }, "root@example.org"},
        {"ServerAdmin\n", [] { return server_settings.server_admin; }, ""},
        {"ServerName a\nServerName b\n", [] { return *server_settings.server_name; }, "b"},
        {"Port 81x\n", [] { return std::to_string(server_settings.port); }, "81"},
        {"# none\n", [] { return std::to_string(server_settings.request_timeout); }, "60"},
        {"RequestTimeout 0\n", [] { return std::to_string(server_settings.request_timeout); }, "0"},
        {"requesttimeout 15\n", [] { return std::to_string(server_settings.request_timeout); }, "15"},
        {"# none\n", [] { return std::to_string(server_settings.max_processes_per_client); }, "32"},
        {"MaxProcessesPerClient 4\n", [] { return std::to_string(server_settings.max_processes_per_client); }, "4"},
        {"User www\nGroup web\n", [] { return server_settings.user + ":" + server_settings.group; }, "www:web"},
        {"Port 1\n", [] { return std::to_string(server_settings.port); }, "1"},
        {"Port 65535\n", [] { return std::to_string(server_settings.port); }, "65535"},
        {"Port +8080\n", [] { return std::to_string(server_settings.port); }, "8080"},
        {"Timeout 30 s\n", [] { return std::to_string(server_settings.timeout); }, "30"},
        {"Port 81\nPort 82", [] { return std::to_string(server_settings.port); }, "81"},
        {"servertype INETD\n", [] { return std::to_string(server_settings.standalone); }, "0"},
        {"ServerType inetd\nServerType Standalone\n", [] { return std::to_string(server_settings.standalone); }, "1"},
        {"IdentityCheck ON\n", [] { return std::to_string(server_settings.identity_check); }, "1"},
        {"IdentityCheck on\nidentitycheck off\n", [] { return std::to_string(server_settings.identity_check); }, "0"},
        {"MaxProcesses 12\n", [] { return std::to_string(server_settings.max_processes); }, "12"},
        {"maxprocesses 1000000\n", [] { return std::to_string(server_settings.max_processes); }, "1000000"},
        {"ListenAddress ::\n", [] { return server_settings.listen_address; }, "::"},
        {"ListenAddress ::1\nListenAddress 10.0.0.1\n", [] { return server_settings.listen_address; }, "10.0.0.1"},
        {"ListenAddress *\n", [] { return server_settings.listen_address; }, "*"},
        {"ReverseLookups Off\n", [] { return std::to_string(server_settings.reverse_lookups); }, "0"},
        {"reverselookups off\nReverseLookups ON\n", [] { return std::to_string(server_settings.reverse_lookups); }, "1"},
        // Every word an address, lines adding up, kept in the usual text form.
        {"TrustedProxy 10.0.0.1 0:0::1\nTrustedProxy 2001:DB8::1\n",
         [] {
             // The ";" after each address shows both the count and the borders between entries.
             // Two lines with two and one addresses give three entries, and the stored form is the
             // normalised one: "0:0::1" becomes "::1" and "2001:DB8::1" turns to lower case.
             std::string all;
             for (const std::string& proxy : server_settings.trusted_proxies) all += proxy + ";";
             return all;
         },
         "10.0.0.1;::1;2001:db8::1;"},
        {"Port 80\n", [] { return std::to_string(server_settings.spare_processes); }, "0"},
        {"SpareProcesses 16\n", [] { return std::to_string(server_settings.spare_processes); }, "16"},
    };
    for (const Case& c : cases) {
        // The reader keeps the server root it finds, so after a "ServerRoot @/srv" row the next
        // row would join its relative paths to "@/srv" without this reset.
        SetUp();
        read(c.text);
        // Expansion puts the temporary root in place of "@", the same substitution that was made
        // in the written file.
        EXPECT_EQ(c.field(), root.expand(c.expected)) << c.text;
    }
}

// IdentityCheck is the one keyword here whose wrong value is reported without ending the process,
// so this test can run in the test process itself.
TEST_F(ServerConfigTest, WrongIdentityCheckIsReportedAndReadingGoesOn) {
    StreamCapture messages;
    read("Port 81\nIdentityCheck yes\nIdentityCheck on\nPort 82\n", messages.stream);
    // Compares the whole captured text, so a second message or a wrong line number would fail as
    // well.
    EXPECT_EQ(messages.text(),
              "Syntax error on line 2 of " + server_settings.config_path + ":\nIdentityCheck must be on or off.\n");
    EXPECT_TRUE(server_settings.identity_check);
    EXPECT_EQ(server_settings.port, 82);
}

TEST_F(ServerConfigTest, FatalLinesEndTheProcess) {
    std::string long_comment = "#" + std::string(254, 'x') + "?" + "Tail here\n";
    // Number rows sit just outside the limits: 0 and 1000001 for MaxProcesses, 0 and 65536 for
    // Port. A trailing letter is refused by SpareProcesses and RequestTimeout, though Port would
    // take the digits before it. ServerType compares the whole rest of its line, so even a comment
    // after "inetd" is an error. The 20-digit port does not fit a long long and must still be
    // refused, not wrapped into range.
    struct Case {
        std::string text;
        int line;
        std::string_view message;
    } const cases[] = {
        {"ServerType inetd # comment\n", 1, "ServerType is either inetd or standalone.\n"},
        {"ServerType\n", 1, "ServerType is either inetd or standalone.\n"},
        {"# root\n\nServerRoot @/nowhere\n", 3, "@/nowhere is not a valid directory.\n"},
        {"Port 80\nListen 80\n", 2, "Unknown keyword Listen.\n"},
        {"MaxProcesses 0\n", 1, "MaxProcesses takes a number from 1 to 1000000.\n"},
        {"MaxProcesses 1000001\n", 1, "MaxProcesses takes a number from 1 to 1000000.\n"},
        {"MaxProcesses\n", 1, "MaxProcesses takes a number from 1 to 1000000.\n"},
        {"SpareProcesses -1\n", 1, "SpareProcesses takes a number from 0 to 1000000.\n"},
        {"SpareProcesses 8x\n", 1, "SpareProcesses takes a number from 0 to 1000000.\n"},
        {"SpareProcesses\n", 1, "SpareProcesses takes a number from 0 to 1000000.\n"},
        {"RequestTimeout 10s\n", 1, "RequestTimeout takes a number of seconds from 0 to 1000000.\n"},
        {"RequestTimeout -1\n", 1, "RequestTimeout takes a number of seconds from 0 to 1000000.\n"},
        {"RequestTimeout\n", 1, "RequestTimeout takes a number of seconds from 0 to 1000000.\n"},
        {"MaxProcessesPerClient 0\n", 1, "MaxProcessesPerClient takes a number from 1 to 1000000.\n"},
        {"User\n", 1, "User needs a name.\n"},
        {"User www\nGroup\n", 2, "Group needs a name.\n"},
        {"Port abc\n", 1, "Port must be a number from 1 to 65535.\n"},
        {"Port 0\n", 1, "Port must be a number from 1 to 65535.\n"},
        {"Port 65536\n", 1, "Port must be a number from 1 to 65535.\n"},
        {"Port 99999\n", 1, "Port must be a number from 1 to 65535.\n"},
        {"Port -8\n", 1, "Port must be a number from 1 to 65535.\n"},
        {"Port 99999999999999999999\n", 1, "Port must be a number from 1 to 65535.\n"},
        {"# x\nport\n", 2, "Port must be a number from 1 to 65535.\n"},
        {"ListenAddress 1.2.3\n", 1, "ListenAddress 1.2.3 is not an IPv4 or IPv6 address, * or ::.\n"},
        {"ListenAddress\n", 1, "ListenAddress needs an address.\n"},
        {"ReverseLookups yes\n", 1, "ReverseLookups must be On or Off.\n"},
        {"TrustedProxy\n", 1, "TrustedProxy needs at least one address.\n"},
        {"TrustedProxy 10.0.0.1 proxy\n", 1, "TrustedProxy proxy is not an IPv4 or IPv6 address.\n"},
        // The 256th character is lost and the rest comes back as a line.
        {long_comment, 2, "Unknown keyword Tail.\n"},
    };
    for (const Case& c : cases) {
        // Written here rather than through read(), so that only the parse runs inside the child
        // process.
        root.write("conf/httpd.cnf", c.text);
        // The message names the file by its full path, and "@" in a row's message needs the same
        // expansion as in its text.
        std::string expected = "Syntax error on line " + std::to_string(c.line) + " of " +
                               server_settings.config_path + ":\n" + root.expand(c.message);
        // Both the status and the complete output must match. For TrustedProxy the message names
        // the second word, since the first address passes before "proxy" is refused.
        EXPECT_EXIT(parse_server_config(standard_error), ExitedWithCode(1), "^" + literal_regex(expected) + "$")
            << c.text;
    }
}

TEST_F(ServerConfigTest, MissingFileEndsTheProcess) {
    // Set after SetUp and kept through the reader's reset, so this is the path it tries to open;
    // no such file has been written.
    server_settings.config_path = root.path("conf/none.cnf");
    // The first line must match literally, path included, while the system's reason after "fopen:
    // " may be any text that is not empty and stays on one line.
    EXPECT_EXIT(parse_server_config(standard_error), ExitedWithCode(1),
                "^" + literal_regex("quillsrv: could not open server config. file " + root.path("conf/none.cnf")) +
                    "\nfopen: [^\n]+\n$");
}

}  // namespace
}  // namespace quillsrv
