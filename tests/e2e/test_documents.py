"""Documents: name translation, types and encodings, conditional answers,
HEAD and simple requests, directories and index files."""

import os
import unittest

from harness import ServerTestCase

NOV_6_1994 = 784111777  # Sun, 06 Nov 1994 08:49:37 GMT
MISSING = r"quillsrv: access to .* failed for localhost, reason: file does not exist"


class Delivery(ServerTestCase):
    def test_types_and_encodings(self):
        self.root.write("conf/srm.cnf", f"DocumentRoot {self.root.docs}\nAddEncoding x-gzip gz\n"
                                        "AddEncoding x-compress Z\nAddType text/x-special .txt\n")
        for name in ("a.html", "b.TXT", "c.tar.gz", "d.txt.gz.Z", "noext", "e.gif"):
            self.root.write("docs/" + name, "x")
        cases = [
            ("/a.html", "text/html", None),
            ("/b.TXT", "text/x-special", None),          # AddType beats the types file, any case
            ("/c.tar.gz", "text/html", "x-gzip"),        # no rule for .tar: the default type
            ("/d.txt.gz.Z", "text/x-special", "x-compress, x-gzip"),
            ("/noext", "text/html", None),
            ("/e.gif", "image/gif", None),
        ]
        for path, content_type, encoding in cases:
            with self.subTest(path=path):
                response = self.root.get(path)
                self.assertEqual(response.status, 200)
                self.assertEqual(response.header("Content-type"), content_type)
                self.assertEqual(response.header("Content-encoding"), encoding)

    def test_head_simple_and_empty(self):
        self.root.write("docs/a.txt", "twelve bytes")
        self.root.write("docs/empty.txt", "")
        head = self.root.get("/a.txt", method="HEAD")
        self.assertEqual(head.header("Content-length"), "12")
        self.assertIsNotNone(head.header("Last-modified"))
        self.assertEqual(head.body, b"")
        self.assertTrue(self.root.access_lines()[-1].endswith('"HEAD /a.txt HTTP/1.0" 200 0'))
        simple = self.root.serve("GET /a.txt\r\n")
        self.assertEqual(simple.raw, b"twelve bytes")
        empty = self.root.get("/empty.txt")
        self.assertEqual(empty.header("Content-length"), "0")
        self.assertEqual(empty.body, b"")
        self.assertTrue(self.root.access_lines()[-1].endswith(" 200 0"))

    def test_ten_megabytes_arrive_whole(self):
        data = os.urandom(1 << 20) * 10
        self.root.write("docs/big.bin", data)
        response = self.root.get("/big.bin")
        self.assertEqual(response.header("Content-length"), str(len(data)))
        self.assertEqual(response.body, data)
        self.assertTrue(self.root.access_lines()[-1].endswith(f" 200 {len(data)}"))

    def test_conditional_answers(self):
        path = self.root.write("docs/a.html", "hello\n")
        os.utime(path, (NOV_6_1994, NOV_6_1994))
        cases = [
            ("Sunday, 06-Nov-94 08:49:37 GMT", 304),
            ("Sun, 06 Nov 1994 08:49:37 GMT", 304),
            ("Sun Nov 6 08:49:37 GMT 1994", 304),
            ("Sun, 06 Nov 1994 08:49:38 GMT", 304),   # a later date
            ("Sun, 06 Nov 1994 08:49:36 GMT", 200),   # the file is newer
            ("Sunday, 06-Nov-94 08:49:36 GMT", 200),
            ("yesterday", 200),                        # no blank: never 304
            ("Sun Nov 6 08:49:37 1994", 200),          # no word before the year
        ]
        for date, status in cases:
            with self.subTest(date=date):
                response = self.root.get("/a.html", f"If-modified-since: {date}\r\n")
                self.assertEqual(response.status, status)
        # A simple request never makes the test.
        self.assertEqual(self.root.serve("GET /a.html\r\n").raw, b"hello\n")

    def test_parsed_type_without_includes_is_sent_unparsed(self):
        self.root.write("conf/access.cnf", f"<Directory {self.root.docs}>\nOptions Indexes\n</Directory>\n")
        self.root.write("docs/p.shtml", "<!--#echo var=\"DATE_GMT\" -->")
        response = self.root.get("/p.shtml")
        self.assertEqual(response.header("Content-type"), "text/x-server-parsed-html")
        self.assertEqual(response.body, b"<!--#echo var=\"DATE_GMT\" -->")


class Translation(ServerTestCase):
    expected_log = [MISSING]

    def setUp(self):
        super().setUp()
        self.root.write("aliased/x.txt", "aliased")
        self.root.write("conf/srm.cnf",
                        f"DocumentRoot {self.root.docs}\n"
                        f"Redirect /old http://elsewhere.test/new\n"
                        f"Redirect /old/x http://never.test/\n"
                        f"Alias /a {self.root.path}/aliased\n"
                        f"Alias /ab/ {self.root.path}/never/\n")

    def test_first_match_wins_also_mid_segment(self):
        cases = [
            ("/old/x.html", 302, "http://elsewhere.test/new/x.html"),
            ("/older", 302, "http://elsewhere.test/newer"),
        ]
        for path, status, location in cases:
            with self.subTest(path=path):
                response = self.root.get(path)
                self.assertEqual(response.status, status)
                self.assertEqual(response.header("Location"), location)
        self.assertEqual(self.root.get("/a/x.txt").body, b"aliased")
        # '/ab/' comes second: '/a' matches first and leaves 'b/x.txt'.
        self.root.write("aliasedb/x.txt", "mid-segment")
        self.assertEqual(self.root.get("/ab/x.txt").body, b"mid-segment")

    def test_missing_aliased_file_shows_its_url(self):
        response = self.root.get("/a/none.txt")
        self.assertEqual(response.status, 404)
        self.assertIn(b"The requested URL /a/none.txt was not found", response.body)

    def test_hostile_paths_stay_inside(self):
        self.root.write("secret.txt", "secret")
        self.root.write("docs/inside.txt", "inside")
        for path in ("/../secret.txt", "/%2e%2e/secret.txt", "/x/../../secret.txt", "/a/../secret.txt",
                     "/.%2e/secret.txt", "//../secret.txt", "/a/..%2fsecret.txt", "/inside.txt%00/../../secret.txt",
                     "/a../secret.txt"):
            with self.subTest(path=path):
                response = self.root.get(path)
                self.assertNotIn(b"secret", response.body.replace(b"secret.txt", b""))
                self.assertTrue(response.status in (403, 404) or response.body == b"inside", response.status)

    def test_over_long_path_is_refused(self):
        # The request line fits; the path under the document root would not.
        response = self.root.get("/" + "x" * 8170)
        self.assertEqual(response.status, 400)


class Directories(ServerTestCase):
    expected_log = [r"quillsrv: access to .* failed for localhost, reason: (file permissions deny server access|improper file type)"]

    def test_redirect_to_trailing_slash_with_port(self):
        os.makedirs(os.path.join(self.root.docs, "sub dir"))
        response = self.root.get("/sub%20dir")
        self.assertEqual(response.status, 302)
        self.assertRegex(response.header("Location"), r"^http://localhost:\d+/sub%20dir/$")

    def test_index_file_and_refusal_without_indexes(self):
        self.root.write("conf/access.cnf", f"<Directory {self.root.docs}>\nOptions None\n</Directory>\n")
        self.root.write("docs/with/index.html", "the index")
        os.makedirs(os.path.join(self.root.docs, "without"))
        self.assertEqual(self.root.get("/with/").body, b"the index")
        response = self.root.get("/without/")
        self.assertEqual(response.status, 403)
        self.assertIn(b"Your client does not have permission to get URL /without/ from this server.", response.body)

    def test_index_that_is_not_a_regular_file(self):
        # A directory or a pipe named like the index file is refused at once.
        os.makedirs(os.path.join(self.root.docs, "d", "index.html"))
        os.makedirs(os.path.join(self.root.docs, "p"))
        os.mkfifo(os.path.join(self.root.docs, "p", "index.html"))
        for path in ("/d/", "/p/"):
            with self.subTest(path=path):
                response = self.root.get(path, timeout=10)
                self.assertEqual(response.status, 403)
                self.assertIn(f"Your client does not have permission to get URL {path}index.html ".encode(),
                              response.body)
        self.assertEqual(self.root.error_log().count("reason: file permissions deny server access"), 2)

    def test_neither_file_nor_directory(self):
        os.mkfifo(os.path.join(self.root.docs, "fifo"))
        response = self.root.get("/fifo")
        self.assertEqual(response.status, 403)
        self.assertIn("reason: improper file type", self.root.error_log())


if __name__ == "__main__":
    unittest.main()
