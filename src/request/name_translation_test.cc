// Tests of the translation of URL paths into file paths and back.
#include "request/name_translation.h"

#include <gtest/gtest.h>

#include "config/resource_config.h"
#include "request/request_state.h"

namespace quillsrv {
namespace {

class NameTranslation : public ::testing::Test {
protected:
    void SetUp() override {
        alias_table = AliasTable{};
        resource_settings = ResourceSettings{};
        resource_settings.document_root = "/www";
        translation_base = "stale";
    }
    static void add_alias(std::string fake, std::string real, int kind) {
        alias_table.aliases.push_back({std::move(fake), std::move(real), kind});
    }
    static void add_redirect(std::string fake, std::string target) {
        alias_table.redirects.push_back({std::move(fake), std::move(target)});
    }

    struct Case {
        std::string url;
        std::string translated;
        int kind;
    };
    static void expect_translations(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            std::string path = c.url;
            EXPECT_EQ(url_to_file_path(path), c.kind) << c.url;
            EXPECT_EQ(path, c.translated) << c.url;
        }
    }
};

TEST_F(NameTranslation, RedirectsReplaceTheirPrefix) {
    add_redirect("/old", "ftp://h/new");
    add_alias("/old", "/never", alias_document);  // redirects come first
    expect_translations({
        {"/old/x.html", "ftp://h/new/x.html", translated_redirect},
        {"/older", "ftp://h/newer", translated_redirect},
        {"/x/../old/a", "ftp://h/new/a", translated_redirect},
        // The rest of the decoded path is a URL again: no fragment mark, no raw byte from 0x80.
        {"/old/d#x/caf\xc3\xa9 a?b", "ftp://h/new/d%23x/caf%c3%a9 a?b", translated_redirect},
    });
    EXPECT_EQ(translation_base, "");
    EXPECT_EQ(alias_table.alias_depth, 0);
}

// After a target that ends with its host, the rest of the path can only
// begin the target's path: it never changes the host or the port.
TEST_F(NameTranslation, RedirectRestNeverJoinsTheHost) {
    add_redirect("/go", "http://localhost");
    add_redirect("/port", "http://localhost:8080");
    add_redirect("/q", "http://h?x=");
    expect_translations({
        {"/go@evil.example/x", "http://localhost/@evil.example/x", translated_redirect},
        {"/go.evil.example/", "http://localhost/.evil.example/", translated_redirect},
        {"/go:99/x", "http://localhost/:99/x", translated_redirect},
        {"/go/x", "http://localhost/x", translated_redirect},
        {"/go", "http://localhost", translated_redirect},
        {"/port1/x", "http://localhost:8080/1/x", translated_redirect},
        {"/qa", "http://h?x=a", translated_redirect},
    });
}

TEST_F(NameTranslation, AliasesInTableOrder) {
    add_alias("/icons/", "/quillsrv/icons/", alias_document);
    add_alias("/cgi-bin/", "/quillsrv/cgi-bin/", alias_script);
    add_alias("/htbin/", "/quillsrv/htbin/", alias_old_script);
    add_alias("/a", "/real/a", alias_document);
    add_alias("/ab/", "/never/", alias_document);
    expect_translations({
        {"/icons/a.gif", "/quillsrv/icons/a.gif", translated_document},
        {"/icons", "/www/icons", translated_document},
        {"/cgi-bin/run/extra", "/quillsrv/cgi-bin/run/extra", translated_script},
        {"/htbin/old", "/quillsrv/htbin/old", translated_old_script},
        {"/ab/x", "/real/ab/x", translated_document},
        {"/x/../../etc/passwd", "/www/etc/passwd", translated_document},
    });
}

// Matching happens on the canonical form: no spelling slips past a
// redirect or an alias into the document root.
TEST_F(NameTranslation, EverySpellingMeetsItsEntry) {
    add_redirect("/old/", "http://h/new/");
    add_alias("/cgi-bin/", "/www/cgi-bin/", alias_script);
    add_alias("/htbin/", "/quillsrv/htbin/", alias_old_script);
    expect_translations({
        {"//cgi-bin/run", "/www/cgi-bin/run", translated_script},
        {"/./cgi-bin/./run", "/www/cgi-bin/run", translated_script},
        {"/cgi-bin//run//extra/./x", "/www/cgi-bin/run/extra/x", translated_script},
        {"/x/../htbin/old", "/quillsrv/htbin/old", translated_old_script},
        {"/.//old/./a", "http://h/new/a", translated_redirect},
        {"/a/./b//c/.", "/www/a/b/c/", translated_document},
    });
}

TEST_F(NameTranslation, RecordsDepthAndBase) {
    add_alias("/cgi-bin/", "/quillsrv/cgi-bin/", alias_script);
    std::string path = "/cgi-bin/run";
    EXPECT_EQ(url_to_file_path(path), translated_script);
    EXPECT_EQ(alias_table.alias_depth, 3);
    EXPECT_EQ(translation_base, "/quillsrv/cgi-bin/");

    // The document root leaves the depth of the last alias match.
    path = "/a.html";
    EXPECT_EQ(url_to_file_path(path), translated_document);
    EXPECT_EQ(alias_table.alias_depth, 3);
    EXPECT_EQ(translation_base, "/www");
}

TEST_F(NameTranslation, DocumentRootIsPutInFront) {
    resource_settings.document_root = "/www/";
    expect_translations({
        {"/a.html", "/www//a.html", translated_document},
        {"/a/..", "/www/", translated_document},
        {"", "/www/", translated_document},
    });
}

// Whatever the path, a document ends up below its base with no ".."
// segment, or is refused.
TEST_F(NameTranslation, HostilePathsStayBelowTheirBase) {
    add_alias("/icons/", "/quillsrv/icons/", alias_document);
    add_alias("/pics", "/quillsrv/pics/", alias_document);  // fake name without, real name with "/"
    struct Hostile {
        std::string url;
        std::string translated;  // "" when refused
    } const cases[] = {
        {"/../etc/passwd", "/www/etc/passwd"},             // '%2e%2e' once decoded
        {"/docs/../../../etc/passwd", "/www/etc/passwd"},
        {"../../etc", "/www/etc"},                          // no leading slash
        {"..", "/www"},
        {"/a/b/..", "/www/a"},                              // trailing parent reference
        {"/a/b../", "/www/a/b../"},                         // a name with trailing dots
        {"/x/..", "/www"},
        {"/...", "/www"},                                   // two dots at the end: a parent reference
        {"/.../..", "/www"},
        {"/..../x", "/www/..../x"},
        {"//../x", "/www/x"},
        {"/a//../x", "/www/x"},                           // slashes fold before parents go
        {"/icons/../../etc", "/www/etc"},
        {"/icons/..", "/www"},
        {"/icons/.../x", "/quillsrv/icons/.../x"},
        {"/pics../x", ""},                                  // would join to '/quillsrv/pics/../x'
        {"/pics..", "/www"},
        {std::string("/..\0/x", 6), "/www"},                // the NUL ends the path
        {std::string("/a/\0/../..", 10), "/www/a/"},
    };
    for (const Hostile& c : cases) {
        std::string path = c.url;
        int kind = url_to_file_path(path);
        if (c.translated.empty()) {
            EXPECT_EQ(kind, translated_refused) << c.url;
            continue;
        }
        EXPECT_EQ(kind, translated_document) << c.url;
        EXPECT_EQ(path, c.translated) << c.url;
        EXPECT_EQ(path.find('\0'), std::string::npos) << c.url;
        EXPECT_TRUE(path.starts_with(translation_base)) << c.url;
        std::string segments = "/" + path + "/";
        EXPECT_EQ(segments.find("/../"), std::string::npos) << c.url;
    }
}

// A path that does not begin with "/" would extend the last name of the
// document root ('/www' and 'x/secret' give '/wwwx/secret', a sibling of
// the root); it is refused unless the root ends in "/".
TEST_F(NameTranslation, PathsWithoutLeadingSlashStayBelowTheRoot) {
    struct Case {
        std::string root, url, translated;  // "" when refused
    } const cases[] = {
        {"/www", "x/secret", ""},
        {"/www", "-backup/a.html", ""},
        {"/www", ".old/x", ""},
        {"/www", "..x", ""},
        {"/www", "", "/www"},
        {"/www", "/a.html", "/www/a.html"},
        {"/www/", "x/a.html", "/www/x/a.html"},
        {"/", "etc", "/etc"},
    };
    for (const Case& c : cases) {
        resource_settings.document_root = c.root;
        std::string path = c.url;
        int kind = url_to_file_path(path);
        if (c.translated.empty()) {
            EXPECT_EQ(kind, translated_refused) << c.root << " + " << c.url;
            EXPECT_EQ(path, c.url) << c.root << " + " << c.url;
        } else {
            EXPECT_EQ(kind, translated_document) << c.root << " + " << c.url;
            EXPECT_EQ(path, c.translated) << c.root << " + " << c.url;
        }
    }
}

// A ".." that the operator wrote into the document root or an alias target
// is the operator's choice and is left to the file system; only what the
// request adds is checked.
TEST_F(NameTranslation, ParentSegmentsOfTheConfigurationAreKept) {
    resource_settings.document_root = "/srv/conf/../www";
    add_alias("/shared/", "/srv/www/../shared/", alias_document);
    add_alias("/up", "/srv/..", alias_document);
    add_alias("/dot", "/srv/www/.", alias_document);
    expect_translations({
        {"/a.html", "/srv/conf/../www/a.html", translated_document},
        {"/shared/x.css", "/srv/www/../shared/x.css", translated_document},
        {"/up/x", "/srv/../x", translated_document},
        {"/up", "/srv/..", translated_document},
        {"/up../x", "/srv/..../x", translated_document},
        {"/dot/x", "/srv/www/./x", translated_document},
    });
    // The request's own dot completes the target's last name to "..".
    std::string path = "/dot./x";
    EXPECT_EQ(url_to_file_path(path), translated_refused);
}

TEST_F(NameTranslation, RefusesPathsThatWouldNotFit) {
    add_alias("/a/", "/" + std::string(250, 'r') + "/", alias_document);
    add_redirect("/r/", "http://" + std::string(200, 'h') + "/");

    struct Case {
        std::string url;
        bool fits;
    } const cases[] = {
        {"/b/" + std::string(8191 - 7, 'x'), true},            // '/www' + 8184 = 8191 characters
        {"/b/" + std::string(8191 - 6, 'x'), false},
        {"/a/" + std::string(8191 - 252, 'x'), true},         // the real name has 252 characters
        {"/a/" + std::string(8191 - 252 + 1, 'x'), false},
        {"/r/" + std::string(8191 - 208, 'x'), true},         // the target has 208
        {"/r/" + std::string(8191 - 208 + 1, 'x'), false},
    };
    for (const Case& c : cases) {
        std::string path = c.url;
        int kind = url_to_file_path(path);
        if (c.fits) {
            EXPECT_NE(kind, translated_too_long) << c.url.size();
            EXPECT_EQ(path.size(), request_line_size - 1) << c.url.size();
        } else {
            EXPECT_EQ(kind, translated_too_long) << c.url.size();
            EXPECT_EQ(path, c.url) << c.url.size();
        }
    }
}

TEST_F(NameTranslation, FilePathBackToUrl) {
    add_alias("/cgi-bin/", "/quillsrv/cgi-bin/", alias_script);
    add_alias("/docs", "/data/docs", alias_document);
    struct Case {
        std::string path, url;
    } const cases[] = {
        {"/www/a/b.html", "/a/b.html"},
        {"/www", "/"},
        {"/www/", "/"},
        {"/wwwx/a", "/wwwx/a"},  // only at a segment boundary
        {"/quillsrv/cgi-bin/run", "/cgi-bin/run"},
        {"/quillsrv/cgi-bin/", "/cgi-bin/"},
        {"/data/docs/x", "/docs/x"},
        {"/data/docs", "/docs"},
        {"/data/docsx", "/data/docsx"},
        {"/elsewhere/x", "/elsewhere/x"},
    };
    for (const Case& c : cases) {
        std::string path = c.path;
        file_path_to_url(path);
        EXPECT_EQ(path, c.url) << c.path;
    }
}

TEST_F(NameTranslation, RootEndingInSlashIsAPrefixOfAnything) {
    resource_settings.document_root = "/www/";
    std::string path = "/www//a.html";
    file_path_to_url(path);
    EXPECT_EQ(path, "/a.html");
    path = "/www/a.html";
    file_path_to_url(path);
    EXPECT_EQ(path, "a.html");
}

}  // namespace
}  // namespace quillsrv
