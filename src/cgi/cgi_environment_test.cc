// Tests of the variable lists given to CGI and old-style scripts.
#include "cgi/cgi_environment.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "access/basic_auth.h"
#include "config/resource_config.h"
#include "config/server_config.h"
#include "request/request_state.h"

namespace quillsrv {
namespace {

// The names of a list, in order.
std::vector<std::string> names_of(const VariableList& list) {
    std::vector<std::string> names;
    // Cuts at the first "=", so a value with its own "=" does not disturb the name.
    for (const std::string& entry : list) names.push_back(entry.substr(0, entry.find('=')));
    return names;
}

// The value of the first entry named `name`, or "<absent>".
std::string value_of(const VariableList& list, std::string_view name) {
    // The size test comes first so that the index is within the entry, and the "=" test keeps
    // "HTTP_PROXY" from matching "HTTP_PROXY_CONNECTION=x".
    for (const std::string& entry : list)
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
            return entry.substr(name.size() + 1);
    // A marker instead of an empty string, so that a missing variable and one with an empty value
    // ("PATH=") can be told apart.
    return "<absent>";
}

// The builders read process-wide records instead of taking them as arguments, so the fixture puts
// those records into a known state before each test.
class CgiEnvironment : public ::testing::Test {
protected:
    void SetUp() override {
        request = RequestState{};
        server_settings = ServerSettings{};
        server_settings.server_name = "www.example.org";
        server_settings.port = 8080;
        resource_settings = ResourceSettings{};
        resource_settings.document_root = "/srv/docs";
        alias_table = AliasTable{};
        // Gives the script directory a URL: "/srv/cgi-bin/prog" turns back into "/cgi-bin/prog",
        // and path information under "/cgi-bin/" is translated to this directory instead of the
        // document root.
        alias_table.aliases.push_back({"/cgi-bin/", "/srv/cgi-bin/", alias_script});
        auth_settings = AuthSettings{};
        // Set anew for each test, overwriting any value, because one test removes PATH from the
        // process.
        setenv("PATH", "/usr/bin:/bin", 1);
    }
};

TEST_F(CgiEnvironment, MakeEnvStrJoinsNameAndValue) {
    // The value has "=", "&" and a percent escape of its own; all are copied as they stand,
    // without quoting or decoding.
    EXPECT_EQ(make_env_str("QUERY_STRING", "a=1&b=%41"), "QUERY_STRING=a=1&b=%41");
    EXPECT_EQ(make_env_str("EMPTY", ""), "EMPTY=");
}

TEST_F(CgiEnvironment, CommonVarsFollowTheHeaderVariables) {
    request.remote_host = "client.example.org";
    request.remote_addr = "192.0.2.7";
    VariableList list = add_common_vars({"HTTP_ACCEPT=*/*", "HTTP_USER_AGENT=test"});
    // Comparing the whole list checks the order and also that the three optional variables are
    // absent, since the fresh records hold no user, type or identity.
    EXPECT_EQ(names_of(list), (std::vector<std::string>{"HTTP_ACCEPT", "HTTP_USER_AGENT", "PATH", "SERVER_SOFTWARE",
                                                        "SERVER_NAME", "SERVER_PORT", "REMOTE_HOST", "REMOTE_ADDR"}));
    EXPECT_EQ(value_of(list, "PATH"), "/usr/bin:/bin");
    EXPECT_EQ(value_of(list, "SERVER_SOFTWARE"), "QUILLSRV 1.04");
    EXPECT_EQ(value_of(list, "SERVER_NAME"), "www.example.org");
    EXPECT_EQ(value_of(list, "SERVER_PORT"), "8080");
    EXPECT_EQ(value_of(list, "REMOTE_HOST"), "client.example.org");
    EXPECT_EQ(value_of(list, "REMOTE_ADDR"), "192.0.2.7");
}

TEST_F(CgiEnvironment, CommonVarsOfAnUnknownPeerWithoutPath) {
    unsetenv("PATH");
    // Starting from an empty list makes PATH the first entry; it stays in the list with an empty
    // value though the process has none.
    VariableList list = add_common_vars({});
    EXPECT_EQ(names_of(list).front(), "PATH");
    EXPECT_EQ(value_of(list, "PATH"), "");
    EXPECT_EQ(value_of(list, "REMOTE_HOST"), "UNKNOWN_HOST");
    EXPECT_EQ(value_of(list, "REMOTE_ADDR"), "");
}

TEST_F(CgiEnvironment, ProxyHeaderNeverReachesAScript) {
    // Two names with a common beginning: only the exact HTTP_PROXY entry may go.
    VariableList list = add_common_vars({"HTTP_PROXY=http://evil.example:3128", "HTTP_PROXY_CONNECTION=x"});
    EXPECT_EQ(value_of(list, "HTTP_PROXY"), "<absent>");
    EXPECT_EQ(value_of(list, "HTTP_PROXY_CONNECTION"), "x");
}

TEST_F(CgiEnvironment, UserTypeAndIdentityOnlyWhenKnown) {
    // The first four fields are the inputs, the last three the expected values. In the first row
    // an identity is known but the check is off, so it must not be passed on; the row with
    // "unknown" shows that this answer is passed on like any other.
    struct Case {
        std::string auth_user;
        std::optional<std::string> auth_type;
        bool identity_check;
        std::optional<std::string> remote_ident;
        std::string user, type, ident;
    } const cases[] = {
        {"", std::nullopt, false, "alice", "<absent>", "<absent>", "<absent>"},
        {"bob", "Basic", false, std::nullopt, "bob", "Basic", "<absent>"},
        {"", std::nullopt, true, "carol", "<absent>", "<absent>", "carol"},
        {"", std::nullopt, true, "unknown", "<absent>", "<absent>", "unknown"},
        // Nobody was asked: a client forwarded by a trusted proxy.
        {"", std::nullopt, true, std::nullopt, "<absent>", "<absent>", "<absent>"},
    };
    for (const Case& c : cases) {
        // Each row sets all four inputs, so nothing is carried over from the row before.
        request.auth_user = c.auth_user;
        auth_settings.auth_type = c.auth_type;
        server_settings.identity_check = c.identity_check;
        request.remote_ident = c.remote_ident;
        VariableList list = add_common_vars({});
        EXPECT_EQ(value_of(list, "REMOTE_USER"), c.user) << c.auth_user;
        EXPECT_EQ(value_of(list, "AUTH_TYPE"), c.type) << c.auth_user;
        EXPECT_EQ(value_of(list, "REMOTE_IDENT"), c.ident) << c.identity_check;
    }
}

TEST_F(CgiEnvironment, CgiVarsByMethodAndRequest) {
    // `names` lists what add_cgi_vars itself appends, in order. The "DELETE" and "post" rows end
    // at QUERY_STRING: the first is not a fed method, the second differs from "POST" in case. The
    // "HEAD" row is the one with path information, which adds two names before QUERY_STRING.
    struct Case {
        std::string method;
        bool simple;
        std::string path_info, query;
        std::vector<std::string> names;
        bool feed;
    } const cases[] = {
        {"GET", false, "", "",
         {"GATEWAY_INTERFACE", "SERVER_PROTOCOL", "REQUEST_METHOD", "SCRIPT_NAME", "QUERY_STRING"}, false},
        {"HEAD", true, "/x/y", "a=1",
         {"GATEWAY_INTERFACE", "SERVER_PROTOCOL", "REQUEST_METHOD", "SCRIPT_NAME", "PATH_INFO", "PATH_TRANSLATED",
          "QUERY_STRING"},
         false},
        {"POST", false, "", "",
         {"GATEWAY_INTERFACE", "SERVER_PROTOCOL", "REQUEST_METHOD", "SCRIPT_NAME", "QUERY_STRING", "CONTENT_TYPE",
          "CONTENT_LENGTH"},
         true},
        {"PUT", false, "", "",
         {"GATEWAY_INTERFACE", "SERVER_PROTOCOL", "REQUEST_METHOD", "SCRIPT_NAME", "QUERY_STRING", "CONTENT_TYPE",
          "CONTENT_LENGTH"},
         true},
        {"DELETE", false, "", "",
         {"GATEWAY_INTERFACE", "SERVER_PROTOCOL", "REQUEST_METHOD", "SCRIPT_NAME", "QUERY_STRING"}, false},
        {"post", false, "", "",
         {"GATEWAY_INTERFACE", "SERVER_PROTOCOL", "REQUEST_METHOD", "SCRIPT_NAME", "QUERY_STRING"}, false},
    };
    for (const Case& c : cases) {
        request.simple_request = c.simple;
        // Set for every row, so that the missing content variables of a GET come from its method
        // and not from an empty type.
        request.content_type = "application/x-www-form-urlencoded";
        request.content_length = 12;
        // Starts as the opposite of the expected result, so a flag left unassigned fails the test.
        bool feed = !c.feed;
        VariableList list = add_cgi_vars({"HTTP_X=1"}, c.method, "/srv/cgi-bin/prog", c.path_info, c.query, feed);
        std::vector<std::string> names = c.names;
        // The entry passed in must stay ahead of the appended ones.
        names.insert(names.begin(), "HTTP_X");
        EXPECT_EQ(names_of(list), names) << c.method;
        EXPECT_EQ(feed, c.feed) << c.method;
        EXPECT_EQ(value_of(list, "GATEWAY_INTERFACE"), "CGI/1.1");
        EXPECT_EQ(value_of(list, "SERVER_PROTOCOL"), c.simple ? "HTTP/0.9" : "HTTP/1.0") << c.method;
        EXPECT_EQ(value_of(list, "REQUEST_METHOD"), c.method);
        EXPECT_EQ(value_of(list, "SCRIPT_NAME"), "/cgi-bin/prog");
        EXPECT_EQ(value_of(list, "QUERY_STRING"), c.query);
    }
}

TEST_F(CgiEnvironment, PathInfoIsTranslatedLikeARequestPath) {
    // The rows cover a path below the document root, one caught by the alias, and one with too
    // many "..": in "/a/../../etc/passwd" the first ".." cancels "a", the second has nothing left
    // to remove, and the result stays below "/srv/docs".
    struct Case {
        std::string path_info, translated;
    } const cases[] = {
        {"/x/y", "/srv/docs/x/y"},
        {"/cgi-bin/other", "/srv/cgi-bin/other"},
        {"/a/../../etc/passwd", "/srv/docs/etc/passwd"},
    };
    for (const Case& c : cases) {
        bool feed = false;
        VariableList list = add_cgi_vars({}, "GET", "/srv/docs/s.cgi", c.path_info, "", feed);
        EXPECT_EQ(value_of(list, "PATH_INFO"), c.path_info);
        EXPECT_EQ(value_of(list, "PATH_TRANSLATED"), c.translated) << c.path_info;
        // This script lies below the document root and not in the alias, so its URL is what
        // follows "/srv/docs".
        EXPECT_EQ(value_of(list, "SCRIPT_NAME"), "/s.cgi");
    }
}

TEST_F(CgiEnvironment, ContentVariablesOfAPostWithoutHeaders) {
    bool feed = false;
    // The request record is fresh, without type or length. Both variables are still listed,
    // because the method decides their presence and not their values.
    VariableList list = add_cgi_vars({}, "POST", "/srv/cgi-bin/prog", "", "a=1&b=%41", feed);
    EXPECT_EQ(value_of(list, "CONTENT_TYPE"), "");
    EXPECT_EQ(value_of(list, "CONTENT_LENGTH"), "-1");
    EXPECT_EQ(value_of(list, "QUERY_STRING"), "a=1&b=%41");
}

TEST_F(CgiEnvironment, ApplicationVarsFollowTheList) {
    // The extra path "/x" and the undecoded query have to arrive in REQUEST_URI unchanged.
    request.request_uri = "/cgi-bin/app.php/x?a=1&b=%41";
    const VariableList list = add_application_vars({"QUERY_STRING=a=1&b=%41"}, "/srv/cgi-bin/app.php");
    EXPECT_EQ(list, (VariableList{"QUERY_STRING=a=1&b=%41", "SCRIPT_FILENAME=/srv/cgi-bin/app.php",
                                  "REQUEST_URI=/cgi-bin/app.php/x?a=1&b=%41", "DOCUMENT_ROOT=/srv/docs",
                                  "REDIRECT_STATUS=200"}));
}

TEST_F(CgiEnvironment, OldStyleEnvironmentHasFiveEntries) {
    server_settings.server_name = "www";
    server_settings.port = 80;
    server_settings.server_root = "/srv";
    request.remote_host = "client";
    EXPECT_EQ(set_env_TARN(), (VariableList{"PATH=/usr/bin:/bin", "DOCUMENT_ROOT=/srv/docs", "SERVER_ROOT=/srv",
                                            "REMOTE_HOST=client", "SERVER_NAME=www:80"}));
    // 12 characters of "SERVER_NAME=", 300 of the name and 3 of ":80" make 315, which is over the
    // limit; the cut leaves 255 and takes the port with it.
    server_settings.server_name = std::string(300, 'h');
    std::string last = set_env_TARN().back();
    EXPECT_EQ(last.size(), 255u);
    // Shows that the cut is made at the end: the variable's name and the start of its value
    // survive.
    EXPECT_TRUE(last.starts_with("SERVER_NAME=hhh"));
}

}  // namespace
}  // namespace quillsrv
