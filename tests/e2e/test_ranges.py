"""Byte ranges of documents: 206 with the part, 416 past the end, the whole
document for everything else."""

import os
import re
import unittest

from harness import ServerRoot, ServerTestCase

NOV_6_1994 = 784111777  # Sun, 06 Nov 1994 08:49:37 GMT
LAST_MODIFIED = "Sunday, 06-Nov-94 08:49:37 GMT"
SIZE = 100 * 1024
DATA = bytes((i * 7 + i // 251) % 256 for i in range(SIZE))  # every offset its own byte
DATE = re.compile(rb"Date: [^\r]*\r\n")


class Ranges(ServerTestCase):
    def make_root(self, **kwargs):
        root = ServerRoot()
        root.write("conf/access.cnf", f"<Directory {root.docs}>\nOptions Indexes Includes ExecCGI\n</Directory>\n")
        root.write("conf/srm.cnf", f"DocumentRoot {root.docs}\nScriptAlias /cgi-bin/ {root.path}/cgi-bin/\n")
        return root

    def setUp(self):
        super().setUp()
        path = self.root.write("docs/data.bin", DATA)
        os.utime(path, (NOV_6_1994, NOV_6_1994))

    def test_range_headers(self):
        last = SIZE - 1
        cases = [
            # Range value, status, first and last byte of the part (None: whole)
            ("bytes=0-99", 206, 0, 99),
            ("bytes=1000-", 206, 1000, last),
            ("bytes=-500", 206, SIZE - 500, last),
            ("bytes=-200000", 206, 0, last),
            ("bytes=102000-999999", 206, 102000, last),
            ("bytes=102399-102399", 206, last, last),
            ("BYTES=65530-65545", 206, 65530, 65545),
            ("bytes=102400-", 416, None, None),
            ("bytes=500000-600000", 416, None, None),
            ("bytes=-0", 416, None, None),
            ("bytes=0-1,5-6", 200, None, None),
            ("bytes=10-5", 200, None, None),
            ("items=0-5", 200, None, None),
            ("bytes=x-5", 200, None, None),
            ("bytes=5", 200, None, None),
        ]
        for value, status, first, end in cases:
            with self.subTest(range=value):
                response = self.root.get("/data.bin", f"Range: {value}\r\n")
                self.assertEqual(response.status, status)
                line = self.root.access_lines()[-1]
                if status == 206:
                    part = DATA[first:end + 1]
                    self.assertEqual(response.status_line, "HTTP/1.0 206 Partial Content")
                    self.assertEqual(response.header_names(), ["Date", "Server", "MIME-version", "Content-type",
                                                               "Last-modified", "Content-range", "Content-length"])
                    self.assertEqual(response.header("Content-range"), f"bytes {first}-{end}/{SIZE}")
                    self.assertEqual(response.header("Content-length"), str(len(part)))
                    self.assertTrue(response.body == part, f"{len(response.body)} bytes")
                    self.assertTrue(line.endswith(f'"GET /data.bin HTTP/1.0" 206 {len(part)}'), line)
                elif status == 416:
                    self.assertEqual(DATE.sub(b"Date: D\r\n", response.raw),
                                     b"HTTP/1.0 416 Range Not Satisfiable\r\nDate: D\r\nServer: QUILLSRV 1.04\r\n"
                                     b"MIME-version: 1.0\r\nContent-type: text/html\r\n"
                                     b"Content-range: bytes */102400\r\n\r\n"
                                     b"<HEAD><TITLE>416 Range Not Satisfiable</TITLE></HEAD>\n"
                                     b"<BODY><H1>416 Range Not Satisfiable</H1>\n"
                                     b"The requested range of URL /data.bin starts past the end of\n"
                                     b"the document.<P>\n</BODY>\n")
                    self.assertTrue(line.endswith('"GET /data.bin HTTP/1.0" 416 -'), line)
                else:
                    self.assertEqual(response.body, DATA)
                    self.assertIsNone(response.header("Content-range"))
                    self.assertEqual(response.header("Content-length"), str(SIZE))
                    self.assertTrue(line.endswith(f'"GET /data.bin HTTP/1.0" 200 {SIZE}'), line)

    def test_conditions_come_first(self):
        cases = [
            # extra header lines, status, body
            (f"If-range: {LAST_MODIFIED}\r\n", 206, DATA[10:20]),
            (f"If-range:   {LAST_MODIFIED}  \r\n", 206, DATA[10:20]),
            ("If-range: Sunday, 06-Nov-94 08:49:38 GMT\r\n", 200, DATA),
            ("If-range: \"an-entity-tag\"\r\n", 200, DATA),
            (f"If-modified-since: {LAST_MODIFIED}\r\n", 304, b""),
        ]
        for extra, status, body in cases:
            with self.subTest(extra=extra):
                response = self.root.get("/data.bin", "Range: bytes=10-19\r\n" + extra)
                self.assertEqual(response.status, status)
                self.assertEqual(response.body, body)

    def test_head_and_other_answers_ignore_the_range(self):
        head = self.root.get("/data.bin", "Range: bytes=0-9\r\n", method="HEAD")
        plain = self.root.get("/data.bin", method="HEAD")
        self.assertEqual(head.status, 200)
        self.assertEqual(head.header_names(), plain.header_names())
        self.assertEqual(head.header("Content-length"), str(SIZE))
        self.assertEqual(head.body, b"")

        self.root.write("cgi-bin/script", "#!/bin/sh\necho 'Content-type: text/plain'\necho\n"
                                          "echo \"range=$HTTP_RANGE\"\n", 0o755)
        self.root.write("docs/page.shtml", 'the <!--#echo var="DOCUMENT_NAME" --> page\n')
        self.root.write("docs/dir/a.txt", "a\n")
        cases = [
            ("/cgi-bin/script", b"range=bytes=0-3\n"),
            ("/page.shtml", b"the page.shtml page\n"),
            ("/dir/", None),
        ]
        for path, body in cases:
            with self.subTest(path=path):
                response = self.root.get(path, "Range: bytes=0-3\r\n")
                self.assertEqual(response.status, 200)
                self.assertIsNone(response.header("Content-range"))
                if body is not None:
                    self.assertEqual(response.body, body)
                else:
                    self.assertIn(b"a.txt", response.body)


if __name__ == "__main__":
    unittest.main()
