"""Directory listings through the real server: the plain and the table form
byte for byte, the suppress options, header and readme files, escaping,
HEAD and simple requests, and settings per directory."""

import os
import re
import time
import unittest

import harness
from harness import ServerTestCase

DATE = re.compile(rb"Date: [A-Z][a-z]+day, \d\d-[A-Z][a-z]{2}-\d\d \d\d:\d\d:\d\d GMT\r\n")
HEADERS = b"HTTP/1.0 200 OK\r\nDate: D\r\nServer: QUILLSRV 1.04\r\nMIME-version: 1.0\r\nContent-type: text/html\r\n\r\n"
WHEN = 784111777  # 06-Nov-94 in every time zone
TIME = time.strftime("%d-%b-%y %H:%M  ", time.localtime(WHEN)).encode()
NO_TIME = b" " * 17


def normalised(raw):
    return DATE.sub(b"Date: D\r\n", raw)


def head(url):
    url = url.encode()
    return b"<HEAD><TITLE>Index of " + url + b"</TITLE></HEAD><BODY>\n<H1>Index of " + url + b"</H1>\n"


def pad(label, width=23):
    """A label (with its </A>) padded to the visible name column."""
    visible = len(re.sub(rb"&[a-z]+;", b"x", label)) - len(b"</A>")
    return label + b" " * (width - visible)


def row(icon, alt, name, *columns, link=None):
    """One table row: icon, anchor, padded label, the given columns."""
    link = (link or name).encode()
    anchor = b'<A NAME="' + link + b'" HREF="' + link + b'">'
    image = b'<IMG SRC="' + icon.encode() + b'" ALT="[' + alt.encode() + b']">' if icon else b""
    return image + b" " + anchor + pad(name.encode() + b"</A>") + b"".join(columns) + b"\n"


class Listings(ServerTestCase):

    def set_srm(self, text):
        self.root.write("conf/srm.cnf", f"DocumentRoot {self.root.docs}\n" + text)

    def touch_all(self, *relatives):
        for relative in relatives:
            os.utime(self.root.file(relative), (WHEN, WHEN))

    def test_plain_listing(self):
        for name in ("b.txt", "A.txt", "sub.txt", "x y:z.txt"):
            self.root.write("docs/p/" + name, "x")
        os.makedirs(self.root.file("docs/p/sub"))
        response = self.root.get("/p/")
        self.assertEqual(response.exit_status, 0)
        body = (head("/p/") + b'<UL><LI> <A HREF="/"> Parent Directory</A>\n'
                b'<LI> <A NAME="A.txt" HREF="A.txt"> A.txt</A>\n'
                b'<LI> <A NAME="b.txt" HREF="b.txt"> b.txt</A>\n'
                b'<LI> <A NAME="sub" HREF="sub"> sub</A>\n'
                b'<LI> <A NAME="sub.txt" HREF="sub.txt"> sub.txt</A>\n'
                b'<LI> <A NAME="x%20y%3az.txt" HREF="x%20y%3az.txt"> x y:z.txt</A>\n'
                b"</UL></BODY>")
        self.assertEqual(normalised(response.raw), HEADERS + body)
        self.assertRegex(self.root.access_lines()[-1], rf'"GET /p/ HTTP/1.0" 200 {len(body)}$')

    def test_table_listing(self):
        self.set_srm("FancyIndexing on\n"
                     "IndexOptions FancyIndexing ScanHTMLTitles\n"
                     "AddIcon (TXT,/icons/text.svg) .txt\n"
                     "AddIcon /icons/folder.svg **DIRECTORY**\n"
                     "AddIcon /icons/back.svg ..\n"
                     "AddIcon /icons/blank.svg ^^BLANKICON^^\n"
                     "AddIconByType (IMG,/icons/image.svg) image/*\n"
                     "DefaultIcon /icons/unknown.svg\n"
                     'AddDescription "The planet" mars.gif\n'
                     "IndexIgnore *~\n")
        files = {"a-very-long-file-name.txt": "x", "data.bin": b"\0" * 1048576, "mars.gif": b"G" * 2048,
                 "page.html": "<HTML><TITLE>My\npage</TITLE></HTML>\n", "sub.txt": "", "notes~": "old"}
        for name, content in files.items():
            self.root.write("docs/d/" + name, content)
        os.makedirs(self.root.file("docs/d/sub"))
        self.touch_all("docs", "docs/d", "docs/d/sub", *("docs/d/" + name for name in files))
        response = self.root.get("/d/")
        body = (head("/d/") +
                b'<PRE><IMG SRC="/icons/blank.svg" ALT="     "> '
                b"Name                   Last modified     Size  Description\n<HR>\n"
                b'<IMG SRC="/icons/back.svg" ALT="[DIR]"> <A HREF="/">' + pad(b"Parent Directory</A>") +
                TIME + b"    -  \n" +
                row("/icons/text.svg", "TXT", "a-very-long-file-name>", TIME, b"   1K  ",
                    link="a-very-long-file-name.txt") +
                row("/icons/unknown.svg", "   ", "data.bin", TIME, b"   1M  ") +
                row("/icons/image.svg", "IMG", "mars.gif", TIME, b"   2K  ", b"The planet") +
                row("/icons/unknown.svg", "   ", "page.html", TIME, b"   1K  ", b"My page") +
                row("/icons/text.svg", "TXT", "sub.txt", TIME, b"   0K  ") +
                row("/icons/folder.svg", "DIR", "sub/", TIME, b"    -  ") +
                b"</PRE></UL></BODY>")
        self.assertEqual(normalised(response.raw), HEADERS + body)
        self.assertRegex(self.root.access_lines()[-1], rf'"GET /d/ HTTP/1.0" 200 {len(body)}$')

    def test_suppress_options_and_description_widths(self):
        described = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN"  # 50 characters
        self.root.write("docs/s/f.txt", "x" * 1024)
        self.touch_all("docs/s/f.txt")
        cases = [
            ("FancyIndexing", b"Last modified     Size  Description", TIME + b"   1K  " + described[:23].encode() + b">"),
            ("FancyIndexing SuppressLastModified", b"Size  Description",
             b"   1K  " + described[:40].encode() + b">"),
            ("FancyIndexing SuppressSize", b"Last modified     Description", TIME + described[:30].encode() + b">"),
            ("FancyIndexing SuppressLastModified SuppressSize", b"Description", described[:47].encode() + b">"),
            ("FancyIndexing SuppressDescription", b"Last modified     Size  ", TIME + b"   1K  "),
            ("FancyIndexing SuppressLastModified SuppressSize SuppressDescription", b"", b""),
        ]
        for options, headings, columns in cases:
            with self.subTest(options=options):
                self.set_srm(f"IndexOptions {options}\nIndexIgnore ..\n"
                             f'AddDescription "{described}" f.txt\n')
                response = self.root.get("/s/")
                self.assertEqual(response.body,
                                 head("/s/") + b"<PRE>Name                   " + headings + b"\n<HR>\n" +
                                 row(None, None, "f.txt", columns) + b"</PRE></UL></BODY>")
        self.set_srm("IndexOptions FancyIndexing IconsAreLinks SuppressSize SuppressDescription\n"
                     "IndexIgnore ..\nAddIcon /icons/text.svg .txt\n")
        anchor = b'<A NAME="f.txt" HREF="f.txt">'
        self.assertEqual(self.root.get("/s/").body,
                         head("/s/") + b"<PRE>Name                   Last modified     \n<HR>\n" + anchor +
                         b'<IMG SRC="/icons/text.svg" ALT="[   ]"></A> ' + anchor + pad(b"f.txt</A>") + TIME +
                         b"\n</PRE></UL></BODY>")

    def test_header_and_readme_files(self):
        self.root.write("docs/h/HEADER.html", "<H2>Welcome</H2>\n")
        self.root.write("docs/h/README", "Read <script>this</script> & that\n")
        self.root.write("docs/h/x", "")
        ignore = "IndexIgnore HEADER.html README ..\n"
        readme = b"<HR>\n<PRE>\nRead &lt;script&gt;this&lt;/script&gt; &amp; that\n</PRE>\n"
        table = b"<PRE>Name                   \n<HR>\n" + row(None, None, "x") + b"</PRE>"
        title = b"<HEAD><TITLE>Index of /h/</TITLE></HEAD><BODY>\n"
        suppressed = "IndexOptions FancyIndexing SuppressLastModified SuppressSize SuppressDescription\n"
        cases = [
            (suppressed + "HeaderName HEADER\nReadmeName README\n",
             title + b"<H2>Welcome</H2>\n" + table + readme + b"</BODY>"),
            (suppressed + "HeaderName README\nReadmeName HEADER\n",
             title + readme[len(b"<HR>\n"):] + table + b"<HR>\n<H2>Welcome</H2>\n</BODY>"),
            (suppressed + "HeaderName MISSING\nReadmeName MISSING\n", head("/h/") + table + b"</BODY>"),
            # The plain form has no readme.
            ("HeaderName HEADER\nReadmeName README\n",
             title + b'<H2>Welcome</H2>\n<UL><LI> <A NAME="x" HREF="x"> x</A>\n</UL></BODY>'),
        ]
        for srm, body in cases:
            with self.subTest(srm=srm):
                self.set_srm(ignore + srm)
                response = self.root.get("/h/")
                self.assertEqual(response.body, body)
                self.assertRegex(self.root.access_lines()[-1], rf'"GET /h/ HTTP/1.0" 200 {len(body)}$')

    def test_names_are_escaped_and_titles_written_as_they_are(self):
        self.root.write('docs/e/<i>&"q.txt', "")
        self.root.write("docs/e/t.html", "<TITLE>Tom & Jerry</TITLE>")
        self.set_srm("IndexIgnore ..\n")
        link = b"&lt;i&gt;%26&quot;q.txt"
        self.assertEqual(self.root.get("/e/").body,
                         head("/e/") + b'<UL><LI> <A NAME="' + link + b'" HREF="' + link +
                         b'"> &lt;i&gt;&amp;&quot;q.txt</A>\n<LI> <A NAME="t.html" HREF="t.html"> t.html</A>\n'
                         b"</UL></BODY>")
        self.set_srm("IndexIgnore ..\nIndexOptions FancyIndexing ScanHTMLTitles SuppressLastModified SuppressSize\n")
        self.assertEqual(self.root.get("/e/").body,
                         head("/e/") + b"<PRE>Name                   Description\n<HR>\n" +
                         b' <A NAME="' + link + b'" HREF="' + link + b'">' + pad(b"&lt;i&gt;&amp;&quot;q.txt</A>") +
                         b"\n" + row(None, None, "t.html", b"Tom & Jerry") + b"</PRE></UL></BODY>")

    def test_descriptions_keep_their_markup(self):
        self.root.write("docs/m/long.html", "x")
        self.root.write("docs/m/new.html", "x")
        self.set_srm("IndexIgnore ..\nIndexOptions FancyIndexing SuppressLastModified\n"
                     'AddDescription "<B>new</B>" new.html\n'
                     'AddDescription "<I>a link</I> and <B>thirty more characters and more</B>" long.html\n')
        body = self.root.get("/m/").body
        # Tags take no room: 40 characters are shown, and the clip mark
        # stands in for the 41st.
        self.assertIn(b"   1K  <I>a link</I> and <B>thirty more characters and mo>\n", body)
        self.assertIn(b"   1K  <B>new</B>\n", body)

    def test_links_and_redirects_of_fragment_marks_and_utf8_names(self):
        self.set_srm("IndexIgnore ..\n")
        for name in ("hash#1.txt", "caf\u00e9.txt"):
            self.root.write("docs/u/" + name, name)
        os.makedirs(self.root.file("docs/u/d#x"))
        os.makedirs(self.root.file("docs/u/\u00fcber"))
        body = self.root.get("/u/").body
        links = re.findall(rb'HREF="([^"]*)"', body)
        self.assertEqual(links, [b"caf%c3%a9.txt", b"d%23x", b"hash%231.txt", b"%c3%bcber"])
        # Each link, requested back, names its entry.
        for link, name in zip(links, ("caf\u00e9.txt", None, "hash#1.txt", None)):
            with self.subTest(link=link):
                response = self.root.get("/u/" + link.decode())
                if name:
                    self.assertEqual(response.body, name.encode())
                else:
                    # A directory named without its slash: the redirect keeps
                    # the name whole, and leads to its listing.
                    self.assertEqual(response.status, 302)
                    location = response.header("Location")
                    self.assertRegex(location, r"^http://localhost:\d+/u/" + re.escape(link.decode()) + "/$")
                    self.assertIn(b'HREF="' + location.encode() + b'"', response.body)
                    target = location.split("/", 3)[3]
                    self.assertEqual(self.root.get("/" + target).status, 200)

    def test_head_and_simple_requests(self):
        self.root.write("docs/g/a.txt", "a")
        response = self.root.get("/g/", "Content-length: 5\r\n", method="HEAD")
        self.assertEqual(normalised(response.raw), HEADERS)
        self.assertEqual(response.exit_status, 0)
        self.assertRegex(self.root.access_lines()[-1], r'"HEAD /g/ HTTP/1.0" 200 -$')
        # A request's own Content-length never reaches a listing's headers.
        response = self.root.get("/g/", "Content-length: 0\r\n")
        self.assertIsNone(response.header("Content-length"))
        simple = self.root.serve("GET /g/\r\n")
        self.assertEqual(simple.raw, response.body)
        self.assertTrue(simple.raw.startswith(head("/g/")), simple.raw[:80])

    def test_settings_per_directory(self):
        self.set_srm("AddIcon /icons/text.svg .txt\nIndexIgnore .. htaccess\n")
        self.root.write("conf/access.cnf",
                        f"<Directory {self.root.docs}/q>\n"
                        "IndexOptions FancyIndexing SuppressLastModified SuppressSize SuppressDescription\n"
                        "AddIcon /icons/q.svg .txt\n"
                        "</Directory>\n")
        for directory in ("q", "q/deeper", "q/plain", "r"):
            self.root.write(f"docs/{directory}/f.txt", "")
        self.root.write("docs/q/plain/htaccess", "IndexOptions None\n")
        table = b"<PRE>Name                   \n<HR>\n"
        cases = [
            ("/q/", table + row(None, None, "deeper/") + row("/icons/q.svg", "   ", "f.txt") +
             row(None, None, "plain/") + b"</PRE></UL></BODY>"),
            ("/q/deeper/", table + row("/icons/q.svg", "   ", "f.txt") + b"</PRE></UL></BODY>"),
            ("/q/plain/", b'<UL><LI> <A NAME="f.txt" HREF="f.txt"> f.txt</A>\n</UL></BODY>'),
            ("/r/", b'<UL><LI> <A NAME="f.txt" HREF="f.txt"> f.txt</A>\n</UL></BODY>'),
        ]
        for url, rest in cases:
            with self.subTest(url=url):
                self.assertEqual(self.root.get(url).body, head(url) + rest)

    def test_parent_links(self):
        os.makedirs(self.root.file("docs/a/b"))
        for url, link in (("/a/b/", b"/a"), ("/a/", b"/")):
            with self.subTest(url=url):
                self.assertEqual(self.root.get(url).body,
                                 head(url) + b'<UL><LI> <A HREF="' + link + b'"> Parent Directory</A>\n' +
                                 (b'<LI> <A NAME="b" HREF="b"> b</A>\n' if url == "/a/" else b"") +
                                 b"</UL></BODY>")


if __name__ == "__main__":
    unittest.main()
