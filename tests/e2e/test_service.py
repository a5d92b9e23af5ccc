"""Running as a service: the port's range, the access file kept from
clients, and the other safeguards of a server left running unattended."""

import re
import subprocess
import unittest

from harness import BIN, ServerRoot, ServerTestCase

ACCESS_FILE_REFUSED = r"quillsrv: access to .*/downloads/+\.rules failed for localhost, reason: access file"


class PortRange(unittest.TestCase):
    def test_port_outside_the_range_is_a_start_up_error(self):
        for word in ("abc", "0", "99999", "-80", ""):
            with self.subTest(port=word):
                root = ServerRoot(httpd=f"Port {word}\n")
                try:
                    result = subprocess.run([BIN, "-d", root.path], capture_output=True, timeout=30)
                    self.assertEqual(result.returncode, 1)
                    # The harness writes its own Port line first; this is line 4.
                    self.assertEqual(result.stderr, b"Syntax error on line 4 of " +
                                     root.file("conf/httpd.cnf").encode() +
                                     b":\nPort must be a number from 1 to 65535.\n")
                    self.assertEqual(result.stdout, b"")
                finally:
                    root.cleanup()


class AccessFile(ServerTestCase):
    def setUp(self):
        super().setUp()
        self.expect_log(ACCESS_FILE_REFUSED)
        self.root.write("conf/srm.cnf", f"DocumentRoot {self.root.docs}\nAccessFileName .rules\n")
        self.root.write("conf/access.cnf",
                        "<Directory />\nAllowOverride None\n</Directory>\n"
                        f"<Directory {self.root.docs}>\nOptions Indexes\nAllowOverride All\n</Directory>\n")
        self.root.write("docs/downloads/.rules", f"AuthUserFile {self.root.path}/conf/passwd\n")
        self.root.write("docs/downloads/file.txt", "data\n")

    def test_access_file_is_refused(self):
        for request in ("GET /downloads/.rules HTTP/1.0\r\n\r\n", "HEAD /downloads/.rules HTTP/1.0\r\n\r\n",
                        "GET /downloads/%2erules HTTP/1.0\r\n\r\n", "GET /downloads//.rules HTTP/1.0\r\n\r\n",
                        "POST /downloads/.rules HTTP/1.0\r\nContent-length: 0\r\n\r\n"):
            with self.subTest(request=request):
                response = self.root.serve(request)
                self.assertEqual(response.status, 403)
                self.assertNotIn(b"AuthUserFile", response.raw)
                self.assertNotIn(b"passwd", response.raw)
                self.assertTrue(re.fullmatch(ACCESS_FILE_REFUSED, self.root.error_messages()[-1]),
                                self.root.error_messages())
        # A name that only ends like the access file is an ordinary document.
        self.root.write("docs/downloads/x.rules", "other\n")
        self.assertEqual(self.root.get("/downloads/x.rules").body, b"other\n")

    def test_access_file_is_left_out_of_listings(self):
        for options in ("", "IndexOptions FancyIndexing\n"):
            with self.subTest(options=options):
                self.root.write("conf/srm.cnf", f"DocumentRoot {self.root.docs}\nAccessFileName .rules\n" + options)
                response = self.root.get("/downloads/")
                self.assertEqual(response.status, 200)
                self.assertIn(b"file.txt", response.body)
                self.assertNotIn(b".rules", response.body)


if __name__ == "__main__":
    unittest.main()
