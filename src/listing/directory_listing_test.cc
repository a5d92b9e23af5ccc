/*
 * Checks directory listings from the single pieces up to whole answers: the size column, the
 * clipping of descriptions, the title scan and the single entry are called directly, while the
 * other tests build a small tree and compare what index_directory sends with text written out in
 * full. The code under test works on process-wide state, namely request, resource_settings and the
 * index settings, so SetUp resets these. Tests that list the same tree in several forms call SetUp
 * again for each case, then register flags, patterns and files, then list. The files on disk
 * outlive these resets, because SetUp does not replace the tree. Cases that could block or end the
 * process run as death tests.
 */
#include "listing/directory_listing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "config/mime_types.h"
#include "config/resource_config.h"
#include "listing/index_settings.h"
#include "listing/listing_format.h"
#include "request/request_state.h"
#include "util/test_support.h"
#include "util/time_format.h"

namespace quillsrv {
namespace {

std::string spaces(std::size_t count) { return std::string(count, ' '); }

class ListingTest : public ::testing::Test {
protected:
    // Safe to repeat within one test, and the loops below depend on that. Whatever a case
    // registers or sets must come after this call, since the index settings, request and
    // resource_settings start again from their defaults here.
    void SetUp() override {
        clear_index_settings();
        request = RequestState{};
        // A simple request gets no header block, so the captured text is the body alone and can be
        // compared with request.bytes_sent.
        request.simple_request = true;
        resource_settings = ResourceSettings{};
        // The URL is derived from the file path, so with the root set to the tree the directory
        // 'dir/' in it is shown as '/dir/', wherever the temporary directory lies.
        resource_settings.document_root = tree.root;
        add_type(".html", "text/html", out);
        add_type(".txt", "text/plain", out);
        // Gives names ending in .gz a content encoding, which the title scan must reject and which
        // an icon can be matched by.
        add_encoding("gz", "x-gzip", out);
    }
    // Gives `path` (and every entry in it) the modification time `when`.
    static void set_times(const std::string& path, std::time_t when) {
        // last_write_time takes a time of the file clock, whose epoch need not be that of the
        // system clock, so the value is converted and not just cast.
        const auto stamp = std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(when));
        std::filesystem::last_write_time(path, stamp);
    }
    // Captures one answer in a stream of its own. The counters and fields that index_directory
    // leaves in request stay readable afterwards, until the next SetUp.
    std::string list(const std::string& directory) {
        StreamCapture capture;
        index_directory(directory, capture.stream);
        return capture.text();
    }
    TempDirectory tree;
    // The stream handed to the registration calls. It is separate from the capture, so anything
    // they write there cannot get into the compared text.
    ResponseStream& out = standard_error;
};

TEST_F(ListingTest, WriteSizeColumn) {
    // From 1 to 1023 bytes the amount is shown as 1, and above that the division rounds down:
    // 1048575 / 1024 gives 1023K, while one byte more switches to 1M. The number is padded to four
    // characters before its unit, so these texts are five wide, the dash for an unknown size
    // included.
    struct Case {
        long long size;
        std::string_view text;
    } const cases[] = {
        {-1, "    -"},         {0, "   0K"},          {1, "   1K"},          {1023, "   1K"},
        {1024, "   1K"},       {2048, "   2K"},       {1048575, "1023K"},    {1048576, "   1M"},
        {10485760, "  10M"},   {1073741824, "1024M"},
    };
    for (const Case& c : cases) {
        // Starts from a count other than zero to show that the column adds to it: 7 + 5 = 12. A
        // count of -1 would be left alone, as it turns the counting off.
        request.bytes_sent = 7;
        StreamCapture capture;
        write_size_column(c.size, capture.stream);
        EXPECT_EQ(capture.text(), c.text) << c.size;
        EXPECT_EQ(request.bytes_sent, 12) << c.size;
    }
}

// The room is 23 characters, plus 17 without the time column and 7 without the size column, giving
// 30, 40 or 47. A text that just fills its room is left whole, so 30 characters survive a width of
// 30, while 24 characters in a width of 23 lose the last one to '>'.
TEST_F(ListingTest, ClipDescription) {
    const std::string thirty = "abcdefghijklmnopqrstuvwxyz0123";
    const std::string fifty = thirty + "456789ABCDEFGHIJKLMN";
    constexpr int no_time = index_suppress_last_modified;
    constexpr int no_size = index_suppress_size;
    struct Case {
        std::string text;
        int flags;
        std::string clipped;
    } const cases[] = {
        {thirty, 0, "abcdefghijklmnopqrstuvw>"},
        {thirty, no_size, thirty},
        {thirty, no_time | no_size, thirty},
        {fifty, no_size, thirty + ">"},
        {fifty, no_time, fifty.substr(0, 40) + ">"},
        {fifty, no_time | no_size, fifty.substr(0, 47) + ">"},
        {thirty.substr(0, 23), 0, thirty.substr(0, 23)},
        {thirty.substr(0, 24), 0, thirty.substr(0, 23) + ">"},
        // Tags do not count, and stay open when the cut falls inside them.
        {"<B>" + thirty + "</B>", 0, "<B>abcdefghijklmnopqrstuvw>"},
        {"ab<A HREF=\"x\">cd</A>" + thirty, 0, "ab<A HREF=\"x\">cd</A>abcdefghijklmnopqrs>"},
        // The character after the last counted one is replaced, a tag's too.
        {thirty.substr(0, 23) + "</B>", 0, thirty.substr(0, 23) + ">"},
        // A last tag that is not closed leaves the text as it is.
        {thirty + "<B", 0, thirty + "<B"},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        // The clipping works in place, so each case hands over a copy and keeps its input for the
        // comparison.
        std::string text = c.text;
        // The result tells whether the text was cut, which for these cases is the same as whether
        // it changed.
        EXPECT_EQ(clip_description(text, c.flags), c.clipped != c.text) << c.text;
        EXPECT_EQ(text, c.clipped) << c.text << " flags " << c.flags;
    }
}

// Only the first 255 bytes are searched. After 250 spaces the seven-byte tag does not fit and no
// title is found; after 240 spaces the tag ends at byte 247, which leaves eight bytes, 'cut at 2'.
// The tag is matched in upper case only, and a carriage return and a line feed each become one
// space. The text with a zero byte needs its length of 18 given, or the string would end at that
// byte.
TEST_F(ListingTest, HtmlTitleOf) {
    struct Case {
        std::string_view name;
        std::string content;
        std::optional<std::string> title;
    } const cases[] = {
        {"a.html", "<HTML><TITLE>My\npage</TITLE></HTML>", "My page"},
        {"b.html", "<TITLE>a\r\nb  </TITLE>", "a  b  "},
        {"c.html", "<title>lower case</title>", std::nullopt},
        {"d.html", "<TITLE>to the end", "to the end"},
        {"e.html", spaces(250) + "<TITLE>cut</TITLE>", std::nullopt},
        {"f.html", spaces(240) + "<TITLE>cut at 255</TITLE>", "cut at 2"},
        {"g.txt", "<TITLE>not html</TITLE>", std::nullopt},
        {"h.html.gz", "<TITLE>compressed</TITLE>", std::nullopt},
        {"noext", "<TITLE>default type</TITLE>", "default type"},
        {"i.html", std::string("<TITLE>a\0b</TITLE>", 18), "a"},
    };
    for (const Case& c : cases) {
        const std::string path = tree.write(c.name, c.content);
        EXPECT_EQ(html_title_of(path), c.title) << c.name;
        // The type lookup writes into the shared request, so an encoding found for one entry, as
        // for h.html.gz, must not remain there once the scan is over.
        EXPECT_EQ(request.content_encoding, "") << c.name;
    }
    // The name alone makes this an HTML document, so the scan passes the type test and gives up
    // only when the file's status cannot be read.
    EXPECT_EQ(html_title_of(tree.path("missing.html")), std::nullopt);
}

// The directory most listings below show: files of several kinds, a
// subdirectory, a long name, a name that needs escaping and an ignored one.
class ListingFormsTest : public ListingTest {
protected:
    // The base version runs first because it clears the index settings: called last, it would wipe
    // out the patterns, icons and descriptions registered here. The function is virtual, so a
    // SetUp() call inside a test body of this fixture runs this version and restores all of them.
    void SetUp() override {
        ListingTest::SetUp();
        tree.write("dir/a.txt", "hello");
        tree.write("dir/sub.txt", "");
        // The title element is 30 bytes long, so the padding makes the file exactly 2048 bytes and
        // its size 2K, with the title still inside the part that is scanned.
        tree.write("dir/B.html", "<TITLE>Tom &amp; Jerry</TITLE>" + spaces(2048 - 30));
        tree.write("dir/a long file name for listing.txt", spaces(1024));
        tree.write("dir/x&y<\"z>.txt", "xyz");
        tree.write("dir/notes~", "ignored");
        tree.make_directory("dir/sub");
        // The times are set after the files are written, because writing a file or adding an entry
        // to a directory changes its modification time. A repeated SetUp writes the files again
        // and so has to set the times again.
        set_times(tree.path("dir/sub"), when);
        for (const char* name : {"a.txt", "sub.txt", "B.html", "a long file name for listing.txt",
                                 "x&y<\"z>.txt", "notes~", "sub"})
            set_times(tree.path("dir/") + name, when);
        set_times(tree.path("dir"), when);
        // The row for '..' shows the time of the directory above the listed one, which here is the
        // root of the tree.
        set_times(tree.path(), when);

        register_ignore_pattern("*~", "/", out);
        // The form in parentheses gives the alternative text along with the icon. The icon for
        // '..' below has none, so its row falls back to 'DIR'.
        register_icon(match_by_name, "(TXT,/icons/text.svg)", ".txt", "/", out);
        register_icon(match_by_name, "/icons/back.svg", "..", "/", out);
        // Used for a subdirectory that no icon pattern of its own matches, as 'sub' here; the
        // entry '..' has an icon and does not reach it.
        register_icon(match_by_name, "/icons/folder.svg", "**DIRECTORY**", "/", out);
        register_icon(match_by_name, "/icons/blank.svg", "^^BLANKICON^^", "/", out);
        // Descriptions are the operator's own markup, written as they are.
        register_description(match_by_name, "<B>Greeting</B> & salutation", "a.txt", "/", out);
        // Has 43 visible characters, so it is cut at a width of 23 and at one of 40. The '<I>'
        // takes no room, and the cut drops the closing tag.
        register_description(match_by_name, "<I>0123456789012345678901234567890123456789XYZ</I>",
                             "a long file name for listing.txt", "/", out);
        // B.html matches no icon pattern and gets this one, with three blanks as its alternative
        // text.
        resource_settings.default_icon = "/icons/unknown.svg";
    }
    const std::time_t when = 784111777;  // 06-Nov-94, in every time zone
};

// Names are sorted byte by byte after the slash has been added to subdirectories. Capitals come
// first, the blank in the long name sorts before the dot of 'a.txt', and 'sub' stands before
// 'sub.txt' in the plain list but 'sub/' stands after it in the table, because '.' is less than
// '/'.
TEST_F(ListingFormsTest, PlainAndTableForms) {
    // Formatted by the function the rows use, so the expected text goes through the same
    // conversion to a calendar time.
    const std::string time = format_time(when, "%d-%b-%y %H:%M  ", false);
    // Only the label is cut, after 21 characters; the link keeps the whole name, or it would lead
    // nowhere.
    const std::string long_link = "a%20long%20file%20name%20for%20listing.txt";
    // The name is percent-encoded first and HTML-escaped second. In the other order the '&' of
    // each entity would itself become '%26'.
    const std::string odd_link = "x%26y&lt;&quot;z&gt;.txt";
    const std::string head =
        "<HEAD><TITLE>Index of /dir/</TITLE></HEAD><BODY>\n<H1>Index of /dir/</H1>\n";
    const std::string blank = "<PRE><IMG SRC=\"/icons/blank.svg\" ALT=\"     \"> ";
    const std::string back = "<IMG SRC=\"/icons/back.svg\" ALT=\"[DIR]\">";
    const std::string text = "<IMG SRC=\"/icons/text.svg\" ALT=\"[TXT]\">";
    const std::string unknown = "<IMG SRC=\"/icons/unknown.svg\" ALT=\"[   ]\">";
    const std::string folder = "<IMG SRC=\"/icons/folder.svg\" ALT=\"[DIR]\">";
    // The name column is 23 wide and is filled by counting the characters of the name, not those
    // of its entities or tags: the odd name has 11 characters and gets 12 blanks, though its label
    // is far longer in the output. A cut name counts 22, its 21 characters and the '>', and gets
    // one blank.
    struct Case {
        int flags;
        std::string body;
    } const cases[] = {
        {0,
         head + "<UL><LI> <A HREF=\"/\"> Parent Directory</A>\n"
                "<LI> <A NAME=\"B.html\" HREF=\"B.html\"> B.html</A>\n"
                "<LI> <A NAME=\"" + long_link + "\" HREF=\"" + long_link + "\"> a long file name for ></A>\n"
                "<LI> <A NAME=\"a.txt\" HREF=\"a.txt\"> a.txt</A>\n"
                "<LI> <A NAME=\"sub\" HREF=\"sub\"> sub</A>\n"
                "<LI> <A NAME=\"sub.txt\" HREF=\"sub.txt\"> sub.txt</A>\n"
                "<LI> <A NAME=\"" + odd_link + "\" HREF=\"" + odd_link + "\"> x&amp;y&lt;&quot;z&gt;.txt</A>\n"
                "</UL></BODY>"},
        // Every column suppressed: names only.
        {0x39,
         head + blank + "Name                   \n<HR>\n" +
             back + " <A HREF=\"/\">Parent Directory</A>" + spaces(7) + "\n" +
             unknown + " <A NAME=\"B.html\" HREF=\"B.html\">B.html</A>" + spaces(17) + "\n" +
             text + " <A NAME=\"" + long_link + "\" HREF=\"" + long_link + "\">a long file name for ></A>" +
             spaces(1) + "\n" +
             text + " <A NAME=\"a.txt\" HREF=\"a.txt\">a.txt</A>" + spaces(18) + "\n" +
             text + " <A NAME=\"sub.txt\" HREF=\"sub.txt\">sub.txt</A>" + spaces(16) + "\n" +
             folder + " <A NAME=\"sub/\" HREF=\"sub/\">sub/</A>" + spaces(19) + "\n" +
             text + " <A NAME=\"" + odd_link + "\" HREF=\"" + odd_link + "\">x&amp;y&lt;&quot;z&gt;.txt</A>" +
             spaces(12) + "\n</PRE></UL></BODY>"},
        // Sizes and descriptions, 40 characters wide; titles scanned.
        {0x0D,
         head + blank + "Name                   Size  Description\n<HR>\n" +
             back + " <A HREF=\"/\">Parent Directory</A>" + spaces(7) + "    -  \n" +
             unknown + " <A NAME=\"B.html\" HREF=\"B.html\">B.html</A>" + spaces(17) + "   2K  Tom &amp; Jerry\n" +
             text + " <A NAME=\"" + long_link + "\" HREF=\"" + long_link + "\">a long file name for ></A>" +
             spaces(1) + "   1K  <I>0123456789012345678901234567890123456789>\n" +
             text + " <A NAME=\"a.txt\" HREF=\"a.txt\">a.txt</A>" + spaces(18) +
             "   1K  <B>Greeting</B> & salutation\n" +
             text + " <A NAME=\"sub.txt\" HREF=\"sub.txt\">sub.txt</A>" + spaces(16) + "   0K  \n" +
             folder + " <A NAME=\"sub/\" HREF=\"sub/\">sub/</A>" + spaces(19) + "    -  \n" +
             text + " <A NAME=\"" + odd_link + "\" HREF=\"" + odd_link + "\">x&amp;y&lt;&quot;z&gt;.txt</A>" +
             spaces(12) + "   1K  \n</PRE></UL></BODY>"},
        // Every column; descriptions 23 wide; titles not scanned.
        {0x01,
         head + blank + "Name                   Last modified     Size  Description\n<HR>\n" +
             back + " <A HREF=\"/\">Parent Directory</A>" + spaces(7) + time + "    -  \n" +
             unknown + " <A NAME=\"B.html\" HREF=\"B.html\">B.html</A>" + spaces(17) + time + "   2K  \n" +
             text + " <A NAME=\"" + long_link + "\" HREF=\"" + long_link + "\">a long file name for ></A>" +
             spaces(1) + time + "   1K  <I>01234567890123456789012>\n" +
             text + " <A NAME=\"a.txt\" HREF=\"a.txt\">a.txt</A>" + spaces(18) + time +
             "   1K  <B>Greeting</B> & salutation\n" +
             text + " <A NAME=\"sub.txt\" HREF=\"sub.txt\">sub.txt</A>" + spaces(16) + time + "   0K  \n" +
             folder + " <A NAME=\"sub/\" HREF=\"sub/\">sub/</A>" + spaces(19) + time + "    -  \n" +
             text + " <A NAME=\"" + odd_link + "\" HREF=\"" + odd_link + "\">x&amp;y&lt;&quot;z&gt;.txt</A>" +
             spaces(12) + time + "   1K  \n</PRE></UL></BODY>"},
        // Icons as links, only the time column.
        {0x33,
         head + blank + "Name                   Last modified     \n<HR>\n" +
             "<A HREF=\"/\">" + back + "</A> <A HREF=\"/\">Parent Directory</A>" + spaces(7) + time + "\n" +
             "<A NAME=\"B.html\" HREF=\"B.html\">" + unknown + "</A> <A NAME=\"B.html\" HREF=\"B.html\">B.html</A>" +
             spaces(17) + time + "\n" +
             "<A NAME=\"" + long_link + "\" HREF=\"" + long_link + "\">" + text + "</A> <A NAME=\"" + long_link +
             "\" HREF=\"" + long_link + "\">a long file name for ></A>" + spaces(1) + time + "\n" +
             "<A NAME=\"a.txt\" HREF=\"a.txt\">" + text + "</A> <A NAME=\"a.txt\" HREF=\"a.txt\">a.txt</A>" +
             spaces(18) + time + "\n" +
             "<A NAME=\"sub.txt\" HREF=\"sub.txt\">" + text +
             "</A> <A NAME=\"sub.txt\" HREF=\"sub.txt\">sub.txt</A>" + spaces(16) + time + "\n" +
             "<A NAME=\"sub/\" HREF=\"sub/\">" + folder + "</A> <A NAME=\"sub/\" HREF=\"sub/\">sub/</A>" +
             spaces(19) + time + "\n" +
             "<A NAME=\"" + odd_link + "\" HREF=\"" + odd_link + "\">" + text + "</A> <A NAME=\"" + odd_link +
             "\" HREF=\"" + odd_link + "\">x&amp;y&lt;&quot;z&gt;.txt</A>" + spaces(12) + time +
             "\n</PRE></UL></BODY>"},
    };
    for (const Case& c : cases) {
        // Index flags belong to the settings that SetUp clears, so each case starts without those
        // of the case before it and registers its own afterwards.
        SetUp();
        register_index_flags(c.flags, "/", out);
        const std::string body = list(tree.path("dir/"));
        EXPECT_EQ(body, c.body) << "flags " << c.flags;
        // index_directory starts the count at zero once the headers are dealt with, so any text
        // written without being counted shows up here.
        EXPECT_EQ(request.bytes_sent, static_cast<long long>(body.size())) << "flags " << c.flags;
    }
}

// The loop runs with time and size suppressed in its table case, which makes the description 23 +
// 17 + 7 = 47 characters wide.
TEST_F(ListingFormsTest, NamesAreCutBeforeEscapingAndDescriptionsAreWrittenAsTheyAre) {
    // The 21st character of the name and the 47th of the description are
    // '&': the name's cut keeps its entity whole; the description is the
    // operator's text and goes out as it is, cut after its 47th character.
    const std::string name = std::string(20, 'a') + "&bcd";
    tree.write("cut/" + name, "");
    // The link carries all 24 characters of the name, with its '&' percent-encoded.
    const std::string link = std::string(20, 'a') + "%26bcd";
    const std::string anchor = "<A NAME=\"" + link + "\" HREF=\"" + link + "\">";
    const std::string label = std::string(20, 'a') + "&amp;></A>";
    const std::string head = "<HEAD><TITLE>Index of /cut/</TITLE></HEAD><BODY>\n<H1>Index of /cut/</H1>\n";
    struct Case {
        int flags;
        std::string body;
    } const cases[] = {
        {0, head + "<UL><LI> " + anchor + " " + label + "\n</UL></BODY>"},
        {0x19, head + "<PRE><IMG SRC=\"/icons/blank.svg\" ALT=\"     \"> Name                   Description\n"
                      "<HR>\n<IMG SRC=\"/icons/unknown.svg\" ALT=\"[   ]\"> " + anchor + label + " " +
                      std::string(46, 'd') + "&>\n</PRE></UL></BODY>"},
    };
    for (const Case& c : cases) {
        SetUp();
        // Leaves out the parent, so that the one row under test is the whole listing.
        register_ignore_pattern("..", "/", out);
        // The quotation mark is the 48th character, the one that the cut replaces by '>'.
        register_description(match_by_name, std::string(46, 'd') + "&\"x", name, "/", out);
        register_index_flags(c.flags, "/", out);
        EXPECT_EQ(list(tree.path("cut/")), c.body) << c.flags;
    }
}

// This fixture registers no icons and no default icon, so no image is written, not even the blank
// one in the heading, and a table row begins with the blank that would follow the image.
TEST_F(ListingTest, DirectoryWithOnlyItsParent) {
    tree.make_directory("a/b");
    // The parent row of 'a/b' shows the time of 'a', which making 'b' has just changed.
    set_times(tree.path("a"), 784111777);
    const std::string time = format_time(784111777, "%d-%b-%y %H:%M  ", false);
    const std::string head =
        "<HEAD><TITLE>Index of /a/b/</TITLE></HEAD><BODY>\n<H1>Index of /a/b/</H1>\n";
    // The parent of '/a/b/' is linked as '/a', without a slash at its end. With the parent ignored
    // nothing is left to list, and the frame of the list or table is still written.
    struct Case {
        int flags;
        bool ignore_parent;
        std::string body;
    } const cases[] = {
        {0, false, head + "<UL><LI> <A HREF=\"/a\"> Parent Directory</A>\n</UL></BODY>"},
        {index_fancy, false,
         head + "<PRE>Name                   Last modified     Size  Description\n<HR>\n"
                " <A HREF=\"/a\">Parent Directory</A>" + spaces(7) + time + "    -  \n</PRE></UL></BODY>"},
        {0, true, head + "<UL></UL></BODY>"},
        {index_fancy | index_suppress_size, true,
         head + "<PRE>Name                   Last modified     Description\n<HR>\n</PRE></UL></BODY>"},
    };
    for (const Case& c : cases) {
        SetUp();
        register_index_flags(c.flags, "/", out);
        if (c.ignore_parent) register_ignore_pattern("..", "/", out);
        EXPECT_EQ(list(tree.path("a/b/")), c.body) << c.flags << " " << c.ignore_parent;
    }
    // One level below the root, removing the last segment leaves no path at all, and the link
    // becomes '/' instead of an empty reference.
    SetUp();
    tree.make_directory("top");
    register_index_flags(0, "/", out);
    EXPECT_EQ(list(tree.path("top/")),
              "<HEAD><TITLE>Index of /top/</TITLE></HEAD><BODY>\n<H1>Index of /top/</H1>\n"
              "<UL><LI> <A HREF=\"/\"> Parent Directory</A>\n</UL></BODY>");
}

// A registered name is tried with '.html' first and as it stands second. HEADER is therefore found
// as HEADER.html and copied unchanged, while README is taken as plain text, escaped and set in a
// PRE block. A header that is not found gives way to the generated heading, and the readme is
// looked for in the table form only.
TEST_F(ListingTest, HeaderAndReadmeFiles) {
    tree.write("hr/HEADER.html", "<H1>Welcome</H1>\n");
    tree.write("hr/README", "Read <me> & enjoy\n");
    const std::string title = "<HEAD><TITLE>Index of /hr/</TITLE></HEAD><BODY>\n";
    const std::string heading = "<H1>Index of /hr/</H1>\n";
    const std::string html_file = "<H1>Welcome</H1>\n";
    const std::string text_file = "<PRE>\nRead &lt;me&gt; &amp; enjoy\n</PRE>\n";
    const std::string plain_list = "<UL></UL>";
    const std::string table = "<PRE>Name                   \n<HR>\n</PRE>";
    struct Case {
        int flags;
        std::string_view header, readme;
        std::string body;
    } const cases[] = {
        {0, "HEADER", "README", title + html_file + plain_list + "</BODY>"},
        {0, "README", "", title + text_file + plain_list + "</BODY>"},
        {0, "NOPE", "", title + heading + plain_list + "</BODY>"},
        {0x39, "HEADER", "README", title + html_file + table + "<HR>\n" + text_file + "</BODY>"},
        {0x39, "", "HEADER", title + heading + table + "<HR>\n" + html_file + "</BODY>"},
        {0x39, "", "NOPE", title + heading + table + "</BODY>"},
        {0x39, "", "", title + heading + table + "</UL></BODY>"},
    };
    for (const Case& c : cases) {
        SetUp();
        register_ignore_pattern("..", "/", out);
        // Ignoring a file keeps it out of the rows but not from being included as header or
        // readme, so the list stays empty and the expected text short.
        register_ignore_pattern("HEADER.html", "/", out);
        register_ignore_pattern("README", "/", out);
        register_index_flags(c.flags, "/", out);
        if (!c.header.empty()) register_header_file(c.header, "/", out);
        if (!c.readme.empty()) register_readme_file(c.readme, "/", out);
        const std::string body = list(tree.path("hr/"));
        EXPECT_EQ(body, c.body) << c.flags << " " << c.header << " " << c.readme;
        // Covers the included files too: both the unchanged copy and the escaped one have to add
        // what they send to the count.
        EXPECT_EQ(request.bytes_sent, static_cast<long long>(body.size())) << c.header << " " << c.readme;
    }
}

// Header, readme and title files are read only when they are regular
// files: a named pipe would hold the listing for ever, a device could send
// without end, and a directory holds no text. Such a file is skipped as one
// that cannot be opened.
TEST_F(ListingTest, OnlyRegularFilesAreRead) {
    tree.make_directory("o/README");
    tree.make_directory("o/dir.html");
    tree.make_directory("o");
    // The pipes have no writer, so opening one for reading in the usual way would wait for ever.
    // One stands in for the header and the other has the name of an HTML document, which leads the
    // title scan to it.
    ASSERT_EQ(std::system(("mkfifo '" + tree.path("o/HEADER") + "' '" + tree.path("o/pipe.html") + "'").c_str()),
              0);
    const std::string title = "<HEAD><TITLE>Index of /o/</TITLE></HEAD><BODY>\n";
    const std::string table = "<PRE>Name                   Description\n<HR>\n"
                              " <A NAME=\"dir.html/\" HREF=\"dir.html/\">dir.html/</A>" + spaces(14) + "\n"
                              " <A NAME=\"pipe.html\" HREF=\"pipe.html\">pipe.html</A>" + spaces(14) + "\n</PRE>";
    // Runs in a child process, since a blocked read could not be ended otherwise without ending
    // the whole test program. The child exits with 0 when the texts match, 3 when they differ and
    // 2 when the watchdog fires.
    EXPECT_EXIT(
        {
            // A watchdog ends a read that would never return.
            std::thread([] {
                std::this_thread::sleep_for(std::chrono::seconds(5));
                // Ends the child at once, even while its main thread is blocked, and runs no
                // destructors, so the fixture is not torn down from this thread.
                std::_Exit(2);
            }).detach();
            register_ignore_pattern("..", "/", out);
            register_ignore_pattern("README", "/", out);
            register_ignore_pattern("HEADER", "/", out);
            register_index_flags(index_fancy | index_scan_titles | index_suppress_last_modified |
                                     index_suppress_size, "/", out);
            register_header_file("HEADER", "/", out);
            register_readme_file("README", "/", out);
            const bool as_expected = html_title_of(tree.path("o/pipe.html")) == std::nullopt &&
                                     list(tree.path("o/")) == title + "<PRE>\n<H1>Index of /o/</H1>\n" + table +
                                                                  "<HR>\n<PRE>\n</BODY>";
            std::_Exit(as_expected ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

// A listing is generated text, so its headers must not take over a length or an encoding that was
// in request before it began. Both a request for the headers alone and a full one are checked.
TEST_F(ListingTest, HeaderBlockCarriesNoLengthOrEncoding) {
    tree.make_directory("h");
    for (bool head_only : {true, false}) {
        SetUp();
        register_index_flags(0, "/", out);
        // Has to follow SetUp, which marks the request as a simple one; left that way, no header
        // block would be sent.
        request.simple_request = false;
        request.header_only = head_only;
        request.content_length = 1234;        // from the request's own header
        request.content_encoding = "x-gzip";  // left by an earlier type lookup
        const std::string answer = list(tree.path("h/"));
        const std::size_t end = answer.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << answer;
        // Keeps the line end of the last header, so that a search for a complete line, with its
        // line end on both sides, also finds the last one.
        const std::string headers = answer.substr(0, end + 2);
        // Searching backwards from position 0 can match only at the start, so this tests how the
        // block begins.
        EXPECT_EQ(headers.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << headers;
        EXPECT_NE(headers.find("\r\nContent-type: text/html\r\n"), std::string::npos) << headers;
        EXPECT_EQ(headers.find("Content-length"), std::string::npos) << headers;
        EXPECT_EQ(headers.find("Content-encoding"), std::string::npos) << headers;
        EXPECT_EQ(request.status, 200);
        const std::string body = answer.substr(end + 4);
        // For a request that wants headers only, index_directory writes its log line and returns
        // before any of the body is made.
        if (head_only)
            EXPECT_EQ(body, "") << body;
        else
            EXPECT_EQ(body.rfind("<HEAD><TITLE>Index of /h/</TITLE>", 0), 0u) << body;
    }
}

TEST_F(ListingTest, UnreadableDirectoryIsForbidden) {
    register_index_flags(0, "/", out);
    // The directory cannot be opened, and the 403 page ends the process with status 1, hence the
    // death test. index_directory relies on that call not returning: it goes straight on to build
    // a successful answer.
    EXPECT_EXIT(list(tree.path("missing/")), ::testing::ExitedWithCode(1), "");
}

// In the plain form only the name is filled in and the file is not looked at, so size and time
// stay at -1 even for a file that exists. In the table form a name whose status cannot be read
// still makes an entry, one without size or time.
TEST_F(ListingTest, EntriesOfTheTableForm) {
    tree.write("e/page.html", "<TITLE>Page</TITLE>");
    tree.write("e/data.gz", "z");
    tree.make_directory("e/pics");
    // Matches data.gz through the encoding that the base fixture gives to gz, not through a
    // pattern for its name.
    register_icon(match_by_encoding, "(ZIP,/icons/zip.svg)", "x-gzip", "/", out);
    register_icon(match_by_name, "(PICS,/icons/pics.svg)", "pics", "/", out);
    // Registered to show the order of the search: 'pics' has an icon of its own, which wins over
    // the one for directories in general.
    register_icon(match_by_name, "/icons/folder.svg", "**DIRECTORY**", "/", out);
    const std::string dir = tree.path("e/");
    // The document is 19 bytes long and its title appears only when the scan is switched on. A
    // subdirectory keeps the size -1, shown as a dash, and gains a slash at its end.
    struct Case {
        std::string_view name;
        int flags;
        std::string entry_name, icon, alt, description;
        long long size;
    } const cases[] = {
        {"page.html", 0, "page.html", "(none)", "(none)", "(none)", -1},
        {"page.html", index_fancy, "page.html", "(none)", "(none)", "(none)", 19},
        {"page.html", index_fancy | index_scan_titles, "page.html", "(none)", "(none)", "Page", 19},
        {"data.gz", index_fancy, "data.gz", "/icons/zip.svg", "ZIP", "(none)", 1},
        {"pics", 0, "pics", "(none)", "(none)", "(none)", -1},
        {"pics", index_fancy, "pics/", "/icons/pics.svg", "PICS", "(none)", -1},
        {"gone", index_fancy, "gone", "(none)", "(none)", "(none)", -1},
    };
    for (const Case& c : cases) {
        const std::optional<DirEntry> entry = make_dir_entry(dir, c.name, c.flags);
        ASSERT_TRUE(entry) << c.name;
        EXPECT_EQ(entry->entry_name, c.entry_name) << c.name;
        EXPECT_EQ(entry->icon ? *entry->icon : "(none)", c.icon) << c.name << " " << c.flags;
        EXPECT_EQ(entry->alt_text ? *entry->alt_text : "(none)", c.alt) << c.name << " " << c.flags;
        EXPECT_EQ(entry->description.value_or("(none)"), c.description) << c.name << " " << c.flags;
        EXPECT_EQ(entry->size, c.size) << c.name << " " << c.flags;
        // A time is known exactly when the status was read, that is in the table form and for a
        // name that exists.
        EXPECT_EQ(entry->modified == -1, c.flags == 0 || c.name == "gone") << c.name;
    }
    EXPECT_FALSE(make_dir_entry(dir, ".", index_fancy));
    // The parent is kept unless a pattern ignores it; only '.' is dropped without one.
    ASSERT_TRUE(make_dir_entry(dir, "..", 0));
}

TEST_F(ListingTest, AccessFileIsLeftOut) {
    resource_settings.access_file_name = ".rules";
    // The directory is never made: an entry is built even when the status cannot be read, so names
    // are enough for this test.
    const std::string dir = tree.path("e/");
    for (int flags : {0, index_fancy}) {
        EXPECT_FALSE(make_dir_entry(dir, ".rules", flags)) << flags;
        EXPECT_TRUE(make_dir_entry(dir, "htaccess", flags)) << flags;
        // The access file is recognised by its whole configured name, so a name that merely begins
        // with it is still listed.
        EXPECT_TRUE(make_dir_entry(dir, ".rules.old", flags)) << flags;
    }
}

}  // namespace
}  // namespace quillsrv
