/*
 * Expands include directives in documents written to a temporary server tree, and checks both the
 * bytes sent and the messages left in the error log. The tree, the loaded configuration, the open
 * log and the global request state outlive a single test, so SetUp, which the directive tables
 * also call for each case, resets the request and marks the log's current end. expand() then takes
 * a document through writing, building its variables, opening and scanning into a captured stream.
 * Expected messages name paths by the tokens DOC and DIR, which fill() replaces, because the
 * tree's location is known only at run time.
 */
#include "parsed/parsed_document.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "config/loader.h"
#include "config/server_config.h"
#include "parsed/include_directives.h"
#include "request/logs.h"
#include "request/request_state.h"
#include "util/test_support.h"
#include "util/time_format.h"

namespace quillsrv {
namespace {

// A std::string, so that the expected outputs can be joined with +, as in "a" + E + "b".
const std::string error_text(default_error_text);

// A server root with a document tree, loaded once for the suite:
//   docs/            Includes        the documents of the tests
//   docs/plain/      no options      a parsed document there is plain text
//   docs/noexec/     IncludesNOEXEC
//   docs/many/       Includes from its per-directory file
//   cgi-bin/         a script alias
class DirectivesTest : public ::testing::Test {
protected:
    // The order matters: the configuration files must exist before load_configuration reads them,
    // and the log file before the first SetUp measures its length.
    static void SetUpTestSuite() {
        tree = new TempDirectory;
        const std::string root = tree->root;
        docs = root + "/docs";
        tree->write("conf/httpd.cnf", "ServerName localhost\nPort 8080\nTimeout 30\n");
        tree->write("conf/srm.cnf", "DocumentRoot " + docs + "\nScriptAlias /cgi-bin/ " + root + "/cgi-bin/\n");
        // The last section names a file through a wildcard, not a directory. It lets topsecret.txt
        // exist in a directory with Includes and still be refused, so a failed include of it comes
        // from the access rules and not from a missing file.
        tree->write("conf/access.cnf", "<Directory " + docs + ">\nOptions Includes\n</Directory>\n" +
                                           "<Directory " + docs + "/plain>\nOptions None\n</Directory>\n" +
                                           "<Directory " + docs + "/noexec>\nOptions IncludesNOEXEC\n</Directory>\n" +
                                           "<Directory */topsecret.txt>\n<Limit GET>\norder deny,allow\n"
                                           "deny from all\n</Limit>\n</Directory>\n");
        // The type decides what an include does with a file: shtml is scanned for directives, txt
        // is inserted as it is, and cgi is refused.
        tree->write("conf/mime.typ",
                    "text/html html\ntext/plain txt\napplication/x-httpd-cgi cgi\n"
                    "text/x-server-parsed-html shtml\n");
        // Settings start from their defaults, so that nothing set earlier in the process reaches
        // the load below.
        server_settings = ServerSettings{};
        server_settings.server_root = root;
        server_settings.config_path = root + "/conf/httpd.cnf";
        tree->write("logs/error.log", "");
        tree->write("docs/inc.txt", "included\n");
        // Same name as docs/inc.txt but other contents: the case that includes "../inc.txt"
        // expects "included", so reading this file instead would show in the output.
        tree->write("inc.txt", "outside the tree\n");
        tree->write("docs/script.cgi", "#!/bin/sh\necho\n");
        // The unknown directive makes the nested document send an error text and log a message of
        // its own; the brackets show where its output begins and ends.
        tree->write("docs/sub/inner.shtml", "[<!--#bogus -->]");
        tree->write("docs/plain/p.shtml", "<!--#echo var=\"DATE_GMT\" -->");
        tree->write("docs/size2048", std::string(2048, 's'));
        // Holds a directive under a plain text type. If the NUL byte cases let this file be
        // parsed, the document's name would appear in place of the error text.
        tree->write("docs/plain.txt", "<!--#echo var=\"DOCUMENT_NAME\" -->");
        tree->write("docs/inc/s.cgi", "#!/bin/sh\necho the source\n");
        tree->write("docs/topsecret.txt", "top secret\n");
        tree->write("cgi-bin/x", "#!/bin/sh\n");
        load_configuration(standard_error);
        open_logs();
    }
    static void TearDownTestSuite() {
        delete tree;
        tree = nullptr;
    }

    // The test framework calls this before each test, and the directive tables call it again for
    // each case, so that a case starts with a fresh request and counts no messages of the case
    // before it. A simple request is one answered without headers. The header value holds <, >, &
    // and quotes to show where escaping takes place.
    void SetUp() override {
        request = RequestState{};
        request.status = 200;
        request.bytes_sent = 0;
        request.simple_request = true;
        request.remote_host = "client.test";
        request.header_env = {"HTTP_X_NOTE=<b>&\"q\""};
        // The log grows through the whole suite and is not cut between tests, so its present
        // length marks where this test's messages begin.
        log_mark = tree->read("logs/error.log").size();
    }

    // Writes `text` as the document docs/<name>, scans it as a served
    // document would be, and returns what was sent.
    std::string expand(std::string_view text, const std::string& name = "doc.shtml",
                       const std::string& path_info = "", const std::string& query = "", bool no_exec = false) {
        // Some tests expand several documents without a SetUp between them; the count must restart
        // for the comparison with the sent size below to hold.
        request.bytes_sent = 0;
        const std::string path = tree->write("docs/" + name, text);
        // add_include_vars also records the request time and the place of the date variables in
        // document_times, which later checks and config timefmt depend on. It has to run anew for
        // each document.
        VariableList list = add_common_vars(add_include_vars(request.header_env, path, default_time_format));
        InputFile in;
        EXPECT_TRUE(open_input(in, path));
        StreamCapture capture;
        expand_directives(path, in, capture.stream, path_info, query, list, no_exec);
        // The scan takes over closing the input, also when the document ends early inside a
        // directive; a descriptor of -1 shows that it did.
        EXPECT_EQ(in.fd, -1) << "the document stays open";
        const std::string sent = capture.text();
        // The logged byte count must cover everything that went out: plain text, error texts,
        // nested documents and command output alike.
        EXPECT_EQ(request.bytes_sent, static_cast<long long>(sent.size())) << text;
        return sent;
    }

    // The error-log messages written since the test began, without their
    // time stamps.
    std::vector<std::string> new_log_messages() {
        // Splits at newlines, so a last line without one is left out. The time stamp goes with
        // everything up to the first "] ": "[time] unable to include x" becomes "unable to include
        // x", and a line without that mark is kept whole. The mark is not moved, so a second call
        // gives the same messages again.
        std::vector<std::string> messages;
        const std::string log = tree->read("logs/error.log").substr(log_mark);
        std::size_t start = 0;
        for (std::size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string line = log.substr(start, end - start);
            const std::size_t close = line.find("] ");
            messages.push_back(close == std::string::npos ? line : line.substr(close + 2));
        }
        return messages;
    }

    // `text` with DOC standing for the document's path and DIR for docs.
    static std::string fill(std::string_view text, const std::string& name = "doc.shtml") {
        // Each search begins again at the front of the text, so neither docs nor the name may
        // contain the tokens in capitals. "DIR/missing.txt in parsed file DOC" becomes the docs
        // path plus "/missing.txt in parsed file", then the docs path plus "/doc.shtml".
        std::string out(text);
        for (std::size_t at; (at = out.find("DOC")) != std::string::npos;) out.replace(at, 3, docs + "/" + name);
        for (std::size_t at; (at = out.find("DIR")) != std::string::npos;) out.replace(at, 3, docs);
        return out;
    }

    // Static, because the suite's set-up runs without a test object and each test gets a new one.
    static inline TempDirectory* tree = nullptr;
    static inline std::string docs;
    std::size_t log_mark = 0;
};

// The unfinished documents differ by how far the scan got. "a<!--#nothing" ends inside the
// directive's name and is dropped silently, while in "a<!--#nothing x" the blank completes the
// name, so the unknown directive is reported first and the premature end after it. Parameters act
// one by one from left to right: two var parameters print two values, and file after virtual
// includes twice. An unknown sizefmt such as "huge" leaves the earlier "bytes" in force, giving
// 2,048 rather than 2K.
TEST_F(DirectivesTest, ScansDocuments) {
    const std::string E = error_text;
    struct Case {
        std::string document, output;
        std::vector<std::string> log;
    } const cases[] = {
        {"no directives <here>\n", "no directives <here>\n", {}},
        {"[<!--#echo var=\"DOCUMENT_NAME\" -->]", "[doc.shtml]", {}},
        {"<!--#echo var=\"DOCUMENT_URI\"-->", "/doc.shtml", {}},
        {"<!--#echo var=\"DOCUMENT_URI\" var=\"DOCUMENT_NAME\" -->", "/doc.shtmldoc.shtml", {}},
        {"<!--#echo var=\"DOCUMENT_NAM\" --><!--#echo var=\"DOCUMENT_NAMEX\" -->"
         "<!--#echo var=\"QUERY_STRING_UNESCAPED\" -->",
         "(none)(none)(none)", {}},
        {"<!--#echo var=\"DOCUMENT_NAME=doc\" -->", "(none)", {}},
        // Request-derived values stay text.
        {"<!--#echo var=\"HTTP_X_NOTE\" -->", "&lt;b&gt;&amp;&quot;q&quot;", {}},
        {"<!--#echo what=\"x\" -->", E, {"unknown parameter what to tag echo in DOC"}},
        {"a<!--#nothing -->b", "a" + E + "b", {"quillsrv: unknown directive nothing in parsed doc DOC"}},
        {"<!--#config errmsg=\"say \\\"no\\\"\" --><!--#x -->", "say \"no\"",
         {"quillsrv: unknown directive x in parsed doc DOC"}},
        {"<!--#config what=\"x\" -->", E, {"unknown parameter what to tag config in DOC"}},
        // The second '<' breaks the match and starts none.
        {"<<!--#echo var=\"DOCUMENT_NAME\" -->", "<<!--#echo var=\"DOCUMENT_NAME\" -->", {}},
        // "-->" glued to the name makes an unknown directive.
        {"<!--#echo--> more -->tail", E + "tail", {"quillsrv: unknown directive echo--> in parsed doc DOC"}},
        {"<!--#echo-->", "", {}},
        // Blanks around "=": the rest of the document is not sent.
        {"a<!--#echo var = \"DOCUMENT_NAME\" -->b", "a", {"quillsrv: premature EOF in parsed file DOC"}},
        {"a<!--#echo var=\"DOCUMENT_NAME", "a", {"quillsrv: premature EOF in parsed file DOC"}},
        {"a<!--#nothing", "a", {}},
        {"a<!--#nothing x", "a" + E,
         {"quillsrv: unknown directive nothing in parsed doc DOC", "quillsrv: premature EOF in parsed file DOC"}},
        {"a<!--", "a", {}},
        // A parameter named done ends the directive early.
        {"<!--#echo done=\"x\" -->tail", " -->tail", {}},
        {"<!--#include file=\"inc.txt\" -->", "included\n", {}},
        {"<!--#include file=\"../inc.txt\" -->", "included\n", {}},
        {"<!--#include virtual=\"/inc.txt\" -->", "included\n", {}},
        {"<!--#include virtual=\"/inc.txt\" file=\"inc.txt\" -->", "included\nincluded\n", {}},
        {"<!--#include file=\"missing.txt\" -->", E, {"unable to include missing.txt in parsed file DOC"}},
        {"<!--#include virtual=\"/missing.txt\" -->", E,
         {"unable to include DIR/missing.txt in parsed file DOC"}},
        {"<!--#include virtual=\"/cgi-bin/x\" -->", E, {"unable to include /cgi-bin/x in parsed file DOC"}},
        {"<!--#include file=\"script.cgi\" -->", E, {"unable to include script.cgi in parsed file DOC"}},
        {"<!--#include file=\"sub\" -->", E, {"unable to include sub in parsed file DOC"}},
        {"<!--#include name=\"inc.txt\" -->", E, {"unknown parameter name to tag include in DOC"}},
        // Outside Includes a parsed document is inserted as it is.
        {"<!--#include file=\"plain/p.shtml\" -->", "<!--#echo var=\"DATE_GMT\" -->", {}},
        // A nested document has its own error text and messages.
        {"<!--#config errmsg=\"outer\" --><!--#include file=\"sub/inner.shtml\" --><!--#bad -->",
         "[" + E + "]outer",
         {"quillsrv: unknown directive bogus in parsed doc DIR/sub/inner.shtml",
          "quillsrv: unknown directive bad in parsed doc DOC"}},
        {"<!--#fsize file=\"size2048\" virtual=\"/size2048\" -->", "   2K   2K", {}},
        {"<!--#config sizefmt=\"bytes\" --><!--#fsize file=\"size2048\" -->", "2,048", {}},
        {"<!--#config sizefmt=\"bytes\" --><!--#config sizefmt=\"huge\" --><!--#fsize file=\"size2048\" -->",
         "2,048", {}},
        {"<!--#fsize file=\"missing\" -->", E, {"unable to get information about DIR/missing in parsed file DOC"}},
        {"<!--#flastmod virtual=\"/missing\" -->", E,
         {"unable to get information about DIR/missing in parsed file DOC"}},
        {"<!--#fsize virtual=\"/cgi-bin/x\" -->", E,
         {"unable to get information about /cgi-bin/x in parsed file DOC"}},
        {"<!--#flastmod name=\"x\" -->", E, {"unknown parameter name to tag flastmod in DOC"}},
        {"<!--#exec cgi=\"/inc.txt\" -->", E, {"invalid CGI ref /inc.txt in DOC"}},
        {"<!--#exec cgi=\"script.cgi\" -->", E, {"invalid CGI ref script.cgi in DOC"}},
        {"<!--#exec what=\"x\" -->", E, {"unknown parameter what to tag exec in DOC"}},
    };
    for (const Case& c : cases) {
        // Without this, messages of earlier cases would be counted again, since new_log_messages
        // reads from the mark to the end of the log.
        SetUp();
        EXPECT_EQ(expand(c.document), c.output) << c.document;
        std::vector<std::string> log;
        for (const std::string& line : c.log) log.push_back(fill(line));
        // Compares the whole list, so an extra message, a missing one or a changed order fails the
        // case, also where no message is expected.
        EXPECT_EQ(new_log_messages(), log) << c.document;
    }
}

// The file routines stop at a NUL byte while the type lookup and the access
// rules see the whole text: every such parameter is refused.
TEST_F(DirectivesTest, RefusesParametersHoldingANulByte) {
    using namespace std::string_literals;
    // The s suffix keeps the literal's full length. Converted from a plain character pointer, a
    // document would be cut at its first NUL byte and the case would test something else.
    const std::string E = error_text;
    struct Case {
        std::string document, output;
        std::vector<std::string> log;
    } const cases[] = {
        // A plain text file parsed as a document.
        {"<!--#include file=\"plain.txt\0.shtml\" -->"s, E,
         {"quillsrv: NUL byte in parameter file to tag include in DOC"}},
        // A script's source copied into the page.
        {"<!--#include file=\"inc/s.cgi\0.txt\" -->"s, E,
         {"quillsrv: NUL byte in parameter file to tag include in DOC"}},
        // A file the access rules deny, and the same name without the NUL.
        {"<!--#include file=\"topsecret.txt\0\" -->"s, E,
         {"quillsrv: NUL byte in parameter file to tag include in DOC"}},
        {"<!--#include file=\"topsecret.txt\" -->", E, {"unable to include topsecret.txt in parsed file DOC"}},
        {"<!--#include virtual=\"/inc.txt\0x\" -->"s, E,
         {"quillsrv: NUL byte in parameter virtual to tag include in DOC"}},
        // The name is checked too, and the directive goes on after a refusal.
        {"<!--#include fi\0le=\"inc.txt\" file=\"inc.txt\" -->"s, E + "included\n",
         {"quillsrv: NUL byte in parameter fi\\x00le to tag include in DOC"}},
        {"<!--#echo var=\"DOCUMENT_NAME\0\" -->"s, E, {"quillsrv: NUL byte in parameter var to tag echo in DOC"}},
        {"<!--#exec cmd=\"echo run\0\" -->"s, E, {"quillsrv: NUL byte in parameter cmd to tag exec in DOC"}},
        {"<!--#exec cgi=\"/cgi-bin/x\0\" -->"s, E, {"quillsrv: NUL byte in parameter cgi to tag exec in DOC"}},
        {"<!--#fsize file=\"size2048\0\" -->"s, E, {"quillsrv: NUL byte in parameter file to tag fsize in DOC"}},
        {"<!--#flastmod virtual=\"/size2048\0\" -->"s, E,
         {"quillsrv: NUL byte in parameter virtual to tag flastmod in DOC"}},
        // A refused errmsg leaves the error text as it was.
        {"<!--#config errmsg=\"x\0\" --><!--#x -->"s, E + E,
         {"quillsrv: NUL byte in parameter errmsg to tag config in DOC",
          "quillsrv: unknown directive x in parsed doc DOC"}},
        {"<!--#config timefmt=\"%Y\0\" sizefmt=\"bytes\0\" -->"s, E + E,
         {"quillsrv: NUL byte in parameter timefmt to tag config in DOC",
          "quillsrv: NUL byte in parameter sizefmt to tag config in DOC"}},
    };
    // Refusals are counted per parameter, not per directive: the config with both timefmt and
    // sizefmt refused sends two error texts and logs two messages. In the messages a NUL byte in a
    // name appears as the four characters \x00, which keeps the log line readable as text.
    for (const Case& c : cases) {
        SetUp();
        EXPECT_EQ(expand(c.document), c.output) << c.document;
        std::vector<std::string> log;
        for (const std::string& line : c.log) log.push_back(fill(line));
        EXPECT_EQ(new_log_messages(), log) << c.document;
    }
}

// The names must come in this order, after the entries passed in. A document that does not exist
// has no LAST_MODIFIED, so its list holds five names instead of six and DOCUMENT_URI moves up one
// place.
TEST_F(DirectivesTest, DocumentVariablesFollowTheList) {
    struct Case {
        std::string path;
        std::vector<std::string> names;
    } const cases[] = {
        {docs + "/sub/inner.shtml",
         {"HTTP_A", "DATE_LOCAL", "DATE_GMT", "LAST_MODIFIED", "DOCUMENT_URI", "DOCUMENT_NAME"}},
        {docs + "/missing.shtml", {"HTTP_A", "DATE_LOCAL", "DATE_GMT", "DOCUMENT_URI", "DOCUMENT_NAME"}},
    };
    for (const Case& c : cases) {
        const VariableList list = add_include_vars({"HTTP_A=1"}, c.path, "%Y");
        std::vector<std::string> names;
        for (const std::string& entry : list) names.push_back(entry.substr(0, entry.find('=')));
        EXPECT_EQ(names, c.names) << c.path;
        // One entry, HTTP_A, stands before the date variables, so DATE_LOCAL is at index 1.
        EXPECT_EQ(document_times.date_index, 1u);
        // Uses the recorded request time rather than a new clock reading, which could already be a
        // second later.
        EXPECT_EQ(list[1], "DATE_LOCAL=" + format_time(document_times.request_time, "%Y", false));
    }
    const VariableList list = add_include_vars({}, docs + "/sub/inner.shtml", default_time_format);
    // With no entries passed in, the places are DATE_LOCAL 0, DATE_GMT 1, LAST_MODIFIED 2,
    // DOCUMENT_URI 3 and DOCUMENT_NAME 4. The URI is the path below the document root.
    EXPECT_EQ(list[3], "DOCUMENT_URI=/sub/inner.shtml");
    EXPECT_EQ(list[4], "DOCUMENT_NAME=inner.shtml");
}

// The variables are built with the default format before the scan starts, so config timefmt has to
// replace values already in the list. Only the year is compared, as seconds may pass between this
// clock reading and the one made for the document. LAST_MODIFIED gives the same year because
// expand() has just written the file.
TEST_F(DirectivesTest, TimeFormatRedoesTheDateVariables) {
    const std::string year = format_time(std::time(nullptr), "%Y", false);
    EXPECT_EQ(expand("<!--#config timefmt=\"%Y\" --><!--#echo var=\"DATE_LOCAL\" -->"
                     "|<!--#echo var=\"DATE_GMT\" -->|<!--#echo var=\"LAST_MODIFIED\" -->"),
              year + "|" + year + "|" + year);

    // The default format before any config.
    const std::string local = expand("<!--#echo var=\"DATE_LOCAL\" -->");
    // The time kept by the expand() call just above, so the comparison can be exact to the second.
    EXPECT_EQ(local, format_time(document_times.request_time, default_time_format, false));

    FileStatus status;
    // Stops the test on failure, as status would hold no time to compare with.
    ASSERT_EQ(file_status(docs + "/inc.txt", status), 0);
    // The file's time is fixed, so a format down to the second can be used here, unlike for the
    // current date.
    EXPECT_EQ(expand("<!--#config timefmt=\"%Y-%m-%d %H:%M:%S\" --><!--#flastmod file=\"inc.txt\" -->"),
              format_time(status.modified, "%Y-%m-%d %H:%M:%S", false));
}

// The proxy header, which the environment drops, comes before the date
// variables: config timefmt must still find them.
TEST_F(DirectivesTest, TimeFormatAfterADroppedProxyHeader) {
    // Two header entries go in but HTTP_PROXY does not reach the final list, so a place counted
    // with both would be one off. DOCUMENT_NAME is printed as well to show that no neighbouring
    // entry was overwritten, and HTTP_PROXY must read as unset.
    request.header_env = {"HTTP_PROXY=http://proxy.test:3128", "HTTP_X_NOTE=n"};
    const std::string year = format_time(std::time(nullptr), "%Y", false);
    EXPECT_EQ(expand("<!--#config timefmt=\"%Y\" --><!--#echo var=\"DATE_LOCAL\" -->|<!--#echo var=\"DATE_GMT\" -->"
                     "|<!--#echo var=\"LAST_MODIFIED\" -->|<!--#echo var=\"DOCUMENT_NAME\" -->"
                     "|<!--#echo var=\"HTTP_PROXY\" -->"),
              year + "|" + year + "|" + year + "|doc.shtml|(none)");
}

// The short form rounds down, except that 1 to 1023 bytes count as 1K: 2047 is still 1K, 1048575
// is 1023K, and 1234567 is 1M. It is padded on the left to five characters.
TEST_F(DirectivesTest, FileSizeAtItsBoundaries) {
    struct Case {
        long long size;
        std::string abbrev, bytes;
    } const cases[] = {
        {0, "   0K", "0"},           {1, "   1K", "1"},
        {999, "   1K", "999"},       {1023, "   1K", "1,023"},
        {1024, "   1K", "1,024"},    {2047, "   1K", "2,047"},
        {2048, "   2K", "2,048"},    {1048575, "1023K", "1,048,575"},
        {1048576, "   1M", "1,048,576"}, {1234567, "   1M", "1,234,567"},
    };
    for (const Case& c : cases) {
        SetUp();
        // Rewrites the same file at the new size, so both expansions below measure exactly c.size
        // bytes.
        tree->write("docs/sized", std::string(static_cast<std::size_t>(c.size), 'z'));
        EXPECT_EQ(expand("<!--#fsize file=\"sized\" -->"), c.abbrev) << c.size;
        EXPECT_EQ(expand("<!--#config sizefmt=\"bytes\" --><!--#fsize file=\"sized\" -->"), c.bytes) << c.size;
    }
    // Called directly, since a file of this size is impractical; the value also lies beyond 32
    // bits.
    EXPECT_EQ(size_with_separators(123456789012), "123,456,789,012");
}

// Each level sends its "x" and then includes itself. With a limit of 3 the output would be "xxx"
// and one error text: only the innermost include fails, and the levels above it finish normally.
// That one failure logs two messages, the depth message first and then the general one.
TEST_F(DirectivesTest, SelfInclusionStopsAtTheDepthLimit) {
    const std::string sent = expand("x<!--#include file=\"self.shtml\" -->", "self.shtml");
    EXPECT_EQ(sent, std::string(max_include_depth, 'x') + error_text);
    EXPECT_EQ(new_log_messages(), (std::vector<std::string>{
                                      fill("quillsrv: includes nested too deeply in DOC", "self.shtml"),
                                      fill("unable to include self.shtml in parsed file DOC", "self.shtml")}));
    // The count must return to zero after a refusal too, or later documents in this process would
    // reach the limit sooner.
    EXPECT_EQ(include_depth(), 0);
}

// Every inserted file has its directory's per-directory file read again.
TEST_F(DirectivesTest, IncludesManyFilesOfADirectoryWithItsOwnAccessFile) {
    // Gives the directory its Includes option, without which its files would be inserted unparsed.
    tree->write("docs/many/htaccess", "Options Includes\n");
    std::string document, expected;
    // Each file sets its own error text and then triggers it with an unknown directive, so the
    // output reads "0,1,2," and so on up to "59,". A file that was skipped, left unparsed or
    // inserted out of order would break the sequence.
    for (int i = 0; i < 60; ++i) {
        const std::string name = "f" + std::to_string(i) + ".shtml";
        tree->write("docs/many/" + name, "<!--#config errmsg=\"" + std::to_string(i) + ",\" --><!--#x -->");
        document += "<!--#include file=\"many/" + name + "\" -->";
        expected += std::to_string(i) + ",";
    }
    EXPECT_EQ(expand(document), expected);
    // One message per file for its unknown directive; a failed include would change the output
    // above.
    EXPECT_EQ(new_log_messages().size(), 60u);
}

TEST_F(DirectivesTest, ExecRefusedWithoutExecPermission) {
    // The restriction comes from the last argument, as expand() does not look up the directory's
    // options for the outer document. The refusal replaces just the directive, so "a" and "b" are
    // still sent.
    EXPECT_EQ(expand("a<!--#exec cmd=\"echo no\" -->b", "noexec/doc.shtml", "", "", true), "a" + error_text + "b");
    EXPECT_EQ(new_log_messages(),
              std::vector<std::string>{fill("quillsrv: exec used but not allowed in DOC", "noexec/doc.shtml")});
    // An included document of such a directory brings its own restriction.
    tree->write("docs/noexec/run.shtml", "<!--#exec cmd=\"echo no\" -->");
    // Here the outer document may run commands, so the refusal can come only from the options of
    // docs/noexec, looked up when the file is included.
    EXPECT_EQ(expand("<!--#include file=\"noexec/run.shtml\" -->"), error_text);
}

TEST_F(DirectivesTest, CommandEnvironment) {
    // Quotes pass through three readers: \\\" in this source is \" in the document, which the
    // directive's value turns into a plain quote for the shell. The shell thus sees one quoted
    // argument, and the special characters in the variables are not split or interpreted.
    const std::string command =
        "<!--#exec cmd=\"echo \\\"$QUERY_STRING|$QUERY_STRING_UNESCAPED|$PATH_INFO|$PATH_TRANSLATED|"
        "$DOCUMENT_NAME|$HTTP_X_NOTE|$(pwd)\\\"\" -->";
    // QUERY_STRING stays as received, while the unescaped form decodes %41 to A and %26 to &, then
    // puts a backslash before the &: x=A\&y. PATH_INFO and PATH_TRANSLATED get the same backslash.
    // HTTP_X_NOTE arrives raw, although echo would send it escaped. The command runs in the
    // document's directory, and the second exec shows that the first left QUERY_STRING unchanged.
    EXPECT_EQ(expand(command + "<!--#exec cmd=\"echo $QUERY_STRING\" -->", "doc.shtml", "/p&q", "x=%41%26y"),
              "x=%41%26y|x=A\\&y|/p\\&q|" + docs + "/p\\&q|doc.shtml|<b>&\"q\"|" + docs + "\nx=%41%26y\n");
    // The shell form ${NAME-unset} replaces a variable that is not defined, but not one that is
    // empty. An empty query or path info must therefore leave the variable out altogether.
    EXPECT_EQ(expand("<!--#exec cmd=\"echo ${QUERY_STRING-unset} ${PATH_INFO-unset}\" -->"), "unset unset\n");
    EXPECT_EQ(new_log_messages(), std::vector<std::string>{});
}

}  // namespace
}  // namespace quillsrv
