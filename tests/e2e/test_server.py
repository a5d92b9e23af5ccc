"""The server process: command line, pages byte for byte, the simple-request
forms, logs, time-outs and the listener."""

import base64
import errno
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import time
import unittest

import harness
from harness import BIN, ServerRoot, ServerTestCase, process_children, process_state, wait_until

DATE = re.compile(rb"Date: [A-Z][a-z]+day, \d\d-[A-Z][a-z]{2}-\d\d \d\d:\d\d:\d\d GMT\r\n")
STANDARD = b"Date: D\r\nServer: QUILLSRV 1.04\r\nMIME-version: 1.0\r\n"
BANNER_PREFIX = b"QUILLSRV 1.04   "


def normalised(raw):
    """The answer with its Date line replaced by 'Date: D'."""
    return DATE.sub(b"Date: D\r\n", raw)


def page(title, body):
    return (b"<HEAD><TITLE>" + title + b"</TITLE></HEAD>\n<BODY><H1>" + title + b"</H1>\n" + body + b"</BODY>\n")


NOT_FOUND = page(b"404 Not Found", b"The requested URL /missing.html was not found on this server.<P>\n")


class Pages(ServerTestCase):
    expected_log = [r"quillsrv: access to .* failed for localhost, reason: file does not exist"]

    def test_error_pages_byte_for_byte(self):
        self.root.write("conf/srm.cnf", f"DocumentRoot {self.root.docs}\nRedirect /old http://elsewhere.test/new\n")
        cases = [
            ("GET /missing.html HTTP/1.0\r\n\r\n",
             b"HTTP/1.0 404 Not Found\r\n" + STANDARD + b"Content-type: text/html\r\n\r\n" + NOT_FOUND),
            ("HEAD /missing.html HTTP/1.0\r\n\r\n",
             b"HTTP/1.0 404 Not Found\r\n" + STANDARD + b"Content-type: text/html\r\n\r\n"),
            ("GET /missing.html\r\n", NOT_FOUND),
            ("HEAD /missing.html\r\n",
             page(b"400 Bad Request", b"Your client sent a query that this server could not\nunderstand.<P>\n"
                  b"Reason: Invalid HTTP/0.9 method.<P>\n")),
            ("get / HTTP/1.0\r\n\r\n",
             b"HTTP/1.0 400 Bad Request\r\n" + STANDARD + b"Content-type: text/html\r\n\r\n" +
             page(b"400 Bad Request", b"Your client sent a query that this server could not\nunderstand.<P>\n"
                  b"Reason: Invalid or unsupported method.<P>\n")),
            ("GET /old/x.html HTTP/1.0\r\n\r\n",
             b"HTTP/1.0 302 Found\r\n" + STANDARD + b"Location: http://elsewhere.test/new/x.html\r\n"
             b"Content-type: text/html\r\n\r\n" +
             b"<HEAD><TITLE>Document moved</TITLE></HEAD>\n<BODY><H1>Document moved</H1>\n"
             b"This document has moved <A HREF=\"http://elsewhere.test/new/x.html\">here</A>.<P>\n</BODY>\n"),
            ("GET /old/x.html\r\n",
             b"<HEAD><TITLE>Document moved</TITLE></HEAD>\n<BODY><H1>Document moved</H1>\n"
             b"This document has moved <A HREF=\"http://elsewhere.test/new/x.html\">here</A>.<P>\n</BODY>\n"),
        ]
        for request, expected in cases:
            with self.subTest(request=request):
                response = self.root.serve(request)
                self.assertEqual(normalised(response.raw), expected)
                self.assertEqual(response.exit_status, 1)

    def test_not_modified_answer(self):
        path = self.root.write("docs/a.html", "hello\n")
        os.utime(path, (784111777, 784111777))  # Sun, 06 Nov 1994 08:49:37 GMT
        response = self.root.get("/a.html", "If-modified-since: Sun, 06 Nov 1994 08:49:37 GMT\r\n")
        self.assertEqual(normalised(response.raw), b"HTTP/1.0 304 Not modified\r\n" + STANDARD + b"\r\n")
        self.assertEqual(response.exit_status, 1)
        self.assertRegex(self.root.access_lines()[-1], r'"GET /a.html HTTP/1.0" 304 -$')

    def test_document_header_block_in_order(self):
        path = self.root.write("docs/a.html", "hello\n")
        os.utime(path, (784111777, 784111777))
        response = self.root.get("/a.html")
        self.assertEqual(normalised(response.raw),
                         b"HTTP/1.0 200 OK\r\n" + STANDARD + b"Content-type: text/html\r\n"
                         b"Last-modified: Sunday, 06-Nov-94 08:49:37 GMT\r\nContent-length: 6\r\n\r\nhello\n")
        self.assertEqual(response.exit_status, 0)
        simple = self.root.serve("GET /a.html\r\n")
        self.assertEqual(simple.raw, b"hello\n")

    def test_every_header_block_ends_its_lines_with_cr_lf(self):
        docs = self.root.docs
        self.root.write("conf/srm.cnf", f"DocumentRoot {docs}\nScriptAlias /cgi-bin/ {self.root.path}/cgi-bin/\n")
        self.root.write("conf/passwd", "demo:quill\n")
        self.root.write("conf/access.cnf",
                        f"<Directory {docs}>\nOptions Indexes Includes\n</Directory>\n"
                        f"<Directory {docs}/closed>\nOptions None\n</Directory>\n"
                        f"<Directory {docs}/private>\nAuthType Basic\nAuthName staff\n"
                        f"AuthUserFile {self.root.file('conf/passwd')}\n<Limit GET>\nrequire valid-user\n"
                        "</Limit>\n</Directory>\n")
        path = self.root.write("docs/a.html", "hello\n")
        os.utime(path, (784111777, 784111777))
        self.root.write("docs/p.shtml", "<!--#echo var=\"DOCUMENT_NAME\"-->\n")
        self.root.write("docs/dir/x.txt", "x")
        self.root.write("docs/closed/x.txt", "x")
        self.root.write("docs/private/x.txt", "x")
        self.root.write("cgi-bin/ok", "#!/bin/sh\necho 'Content-type: text/plain'\necho 'X-Extra: one'\necho\necho hi\n",
                        0o755)
        self.root.write("cgi-bin/broken", "#!/bin/sh\necho 'Content-type: text/plain'\n", 0o755)
        self.expect_log(r"quillsrv: access to .* failed for localhost, reason: .*",
                        r"quillsrv: malformed header from script")
        html = b"Content-type: text/html\r\n"
        cases = [
            ("GET /a.html", b"200 OK", html + b"Last-modified: Sunday, 06-Nov-94 08:49:37 GMT\r\n"
                                            b"Content-length: 6\r\n"),
            ("GET /dir/", b"200 OK", html),
            ("GET /p.shtml", b"200 OK", html),
            ("GET /cgi-bin/ok", b"200 OK", b"Content-type: text/plain\r\nX-Extra: one\r\n"),
            ("GET /dir", b"302 Found", b"Location: http://localhost:P/dir/\r\n" + html),
            ("GET /a.html", b"304 Not modified", b""),
            ("get /", b"400 Bad Request", html),
            ("GET /private/x.txt", b"401 Unauthorized", html + b"WWW-Authenticate: Basic realm=\"staff\"\r\n"),
            ("GET /closed/", b"403 Forbidden", html),
            ("GET /missing", b"404 Not Found", html),
            ("GET /cgi-bin/broken", b"500 Server Error", html),
            ("POST /a.html", b"501 Not Implemented", html),
        ]
        for request, status, lines in cases:
            with self.subTest(request=request, status=status):
                headers = "If-modified-since: Sun, 06 Nov 1994 08:49:37 GMT\r\n" if status.startswith(b"304") else ""
                raw = normalised(self.root.serve(f"{request} HTTP/1.0\r\n{headers}\r\n").raw)
                # A per-connection process names its connection's own port.
                raw = re.sub(rb"localhost:\d+", b"localhost:P", raw)
                self.assertEqual(raw[:raw.index(b"\r\n\r\n") + 4],
                                 b"HTTP/1.0 " + status + b"\r\n" + STANDARD + lines + b"\r\n")

    def test_request_text_in_pages_is_escaped(self):
        self.expect_log(r"quillsrv: access to .* failed for localhost, reason: file does not exist")
        response = self.root.get("/%3Cscript%3E%22x%22&amp")
        self.assertIn(b"The requested URL /&lt;script&gt;&quot;x&quot;&amp;amp was not found", response.body)
        self.assertNotIn(b"<script>", response.body)

    def test_location_never_carries_a_line_break(self):
        self.root.write("conf/srm.cnf", f"DocumentRoot {self.root.docs}\nRedirect /r http://h.test/\n")
        response = self.root.get("/r%0d%0aSet-Cookie:%20x=1")
        self.assertEqual(response.status, 302)
        self.assertIsNone(response.header("Set-Cookie"))
        self.assertEqual(response.header("Location"), "http://h.test/%0d%0aSet-Cookie: x=1")

    def test_methods_without_a_script(self):
        for method in ("POST", "PUT", "DELETE"):
            with self.subTest(method=method):
                response = self.root.serve(f"{method} /x.html HTTP/1.0\r\nContent-length: 0\r\n\r\n")
                self.assertIn(response.status, (404, 403, 501))
                self.assertEqual(response.exit_status, 1)


class RequestLines(ServerTestCase):
    expected_log = [r"quillsrv: access to .* failed for localhost, reason: file does not exist"]

    def test_empty_or_unreadable_line_gets_no_answer_and_no_log(self):
        for request in ("\r\n", "\n", ""):
            with self.subTest(request=request):
                response = self.root.serve(request, shut_write=True)
                self.assertEqual(response.raw, b"")
                self.assertEqual(response.exit_status, 0)
        self.assertEqual(self.root.access_log(), "")

    def test_line_ends_and_split(self):
        self.root.write("docs/a b.html", "spaced\n")
        # CR LF and LF alone read the same; two blanks after the method give
        # an empty URL word and the rest becomes the protocol.
        self.assertEqual(self.root.serve("GET /a%20b.html HTTP/1.0\n\n").body, b"spaced\n")
        response = self.root.serve("GET  /a.html HTTP/1.0\r\n\r\n")
        self.assertEqual(response.status, 302)
        self.assertRegex(response.header("Location"), r"^http://localhost:\d+/$")

    def test_over_long_request_line_tail_is_not_a_header(self):
        # The tail of a cut line must never be read as a header line.
        long_url = "/" + "a" * 9000
        response = self.root.serve(f"GET {long_url} HTTP/1.0\r\nX: y\r\n\r\n")
        # The cut line has lost its protocol word: a simple request, whose
        # path is too long to be put under the document root.
        self.assertTrue(response.raw.startswith(b"<HEAD><TITLE>400 Bad Request"), response.raw[:80])
        line = self.root.access_lines()[-1]
        self.assertIn('"GET /' + "a" * 8186 + '" 400', line)

    def test_over_long_header_tail_is_discarded(self):
        self.root.write("docs/a.html", "hello\n")
        # 254 characters of header, then a tail that looks like a header.
        filler = "X-Filler: " + "b" * 244
        response = self.root.serve(f"GET /a.html HTTP/1.0\r\n{filler}If-modified-since: Sun, 01 Jan 2090 00:00:00 GMT\r\n\r\n")
        self.assertEqual(response.status, 200)

    def test_header_line_without_end(self):
        self.root.write("docs/a.html", "hello\n")
        response = self.root.serve("GET /a.html HTTP/1.0\r\nX-Long: " + "z" * 100_000 + "\r\n\r\n")
        self.assertEqual(response.status, 400)
        self.assertIn(b"Reason: header line too long<P>", response.body)

    def test_header_flood(self):
        self.root.write("docs/a.html", "hello\n")
        ok = self.root.serve("GET /a.html HTTP/1.0\r\n" + "X-A: 1\r\n" * 200 + "\r\n")
        self.assertEqual(ok.status, 200)
        flood = self.root.serve("GET /a.html HTTP/1.0\r\n" + "X-A: 1\r\n" * 201 + "\r\n")
        self.assertEqual(flood.status, 400)
        self.assertIn(b"Reason: too many header lines<P>", flood.body)

    def test_request_line_ends_at_a_nul_byte(self):
        self.root.write("docs/a.html", "hello\n")
        # A line is text up to its first NUL byte; the rest of it is read
        # but never seen.
        empty = self.root.serve(b"\x00GET /a.html HTTP/1.0\r\n\r\n", shut_write=True)
        self.assertEqual((empty.raw, empty.exit_status), (b"", 0))
        self.assertEqual(self.root.access_log(), "")
        simple = self.root.serve(b"GET /a.html\x00 HTTP/1.0\r\n\r\n")
        self.assertEqual(simple.raw, b"hello\n")
        self.assertTrue(self.root.access_lines()[-1].endswith('"GET /a.html" 200 6'))

    def test_error_log_lines_cannot_be_forged(self):
        self.root.serve("GET /x%0a[Mon%20Jan%20%201%2000:00:00%202024]%20forged HTTP/1.0\r\n\r\n")
        messages = self.root.error_messages()
        self.assertEqual(len(messages), 1, messages)
        self.assertRegex(messages[0], r"^quillsrv: access to .*/x\\x0a\[Mon Jan  1 00:00:00 2024\] forged failed "
                                      r"for localhost, reason: file does not exist$")

    def test_transfer_log_line(self):
        self.root.write("docs/a.html", "hello\n")
        self.root.serve('GET /a.html?q="1"\\ HTTP/1.0\r\n\r\n')
        line = self.root.access_lines()[-1]
        self.assertRegex(line, r'^localhost - - \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] '
                               r'"GET /a.html\?q=\\x221\\x22\\x5c HTTP/1.0" 200 6$')

    def test_zone_offset_in_transfer_log(self):
        self.root.write("docs/a.html", "hello\n")
        for zone, offset in (("EST5", "-0500"), ("IST-5:30", "+0530"), ("UTC0", "+0000")):
            with self.subTest(zone=zone):
                self.root.serve("GET /a.html HTTP/1.0\r\n\r\n", env={**os.environ, "TZ": zone})
                self.assertIn(offset + "]", self.root.access_lines()[-1])


class LogFields(ServerTestCase):
    expected_log = [r"localhost authorization: user .* not found"]

    def test_identity_fields_stay_one_field(self):
        self.root.write("docs/private/index.html", "secret\n")
        self.root.write("conf/passwd", "bob:builder\n")
        self.root.write("conf/access.cnf", f"<Directory {self.root.docs}/private>\nAuthType Basic\nAuthName Staff\n"
                                           f"AuthUserFile {self.root.file('conf/passwd')}\n"
                                           "<Limit GET>\nrequire valid-user\n</Limit>\n</Directory>\n")
        user = 'a"b\\c\n1.2.3.4 - - [01/Jan/2024] "GET / HTTP/1.0" 200 1'
        credentials = base64.b64encode((user + ":pw").encode()).decode()
        response = self.root.get("/private/", f"Authorization: Basic {credentials}\r\n")
        self.assertEqual(response.status, 401)
        lines = self.root.access_lines()
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r'^localhost - a\\x22b\\x5cc\\x0a1\.2\.3\.4 - - \[01/Jan/2024\] '
                                   r'\\x22GET / HTTP/1\.0\\x22 200 1 \[.*\] "GET /private/ HTTP/1\.0" 401 -$')


class Roles(ServerTestCase):
    def test_inetd_serves_standard_input(self):
        root = ServerRoot(httpd="ServerType inetd\n")
        root.write("docs/a.html", "hello\n")
        try:
            client, server = root.connect_pair()
            process = subprocess.Popen([BIN, "-d", root.path], stdin=server, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE, start_new_session=True)
            server.close()
            client.sendall(b"GET /a.html HTTP/1.0\r\n\r\n")
            client.settimeout(30)
            self.assertEqual(harness.Response(harness.read_to_close(client)).body, b"hello\n")
            client.close()
            self.assertEqual(process.wait(timeout=30), 0)
        finally:
            root.cleanup()

    def test_identity_check_without_an_identification_service(self):
        root = ServerRoot(httpd="IdentityCheck on\n")
        root.write("docs/a.html", "hello\n")
        try:
            self.assertEqual(root.get("/a.html").body, b"hello\n")
            self.assertRegex(root.access_lines()[-1], r"^localhost unknown - \[")
        finally:
            root.cleanup()


class LargeAnswers(ServerTestCase):
    def test_slow_reader_gets_everything(self):
        data = bytes(range(256)) * 400  # 100 KB
        self.root.write("docs/big.bin", data)
        client, server = self.root.connect_pair()
        process = self.root.spawn(server)
        client.sendall(b"GET /big.bin HTTP/1.0\r\n\r\n")
        client.settimeout(30)
        chunks = []
        while True:
            time.sleep(0.002)
            piece = client.recv(1000)
            if not piece:
                break
            chunks.append(piece)
        client.close()
        process.wait(timeout=30)
        response = harness.Response(b"".join(chunks))
        self.assertEqual(response.body, data)
        self.assertEqual(process.returncode, 0)

    def test_client_leaving_early_still_logs(self):
        self.root.write("docs/big.bin", b"x" * 5_000_000)
        client, server = self.root.connect_pair()
        process = self.root.spawn(server)
        client.sendall(b"GET /big.bin HTTP/1.0\r\n\r\n")
        client.recv(100)
        client.close()
        process.wait(timeout=30)
        self.assertEqual(process.returncode, 0)
        self.assertRegex(self.root.access_lines()[-1], r'"GET /big.bin HTTP/1.0" 200 \d+$')


class TimeOuts(ServerTestCase):
    def make_root(self, **kwargs):
        return ServerRoot(timeout=1)

    def test_client_sending_nothing(self):
        self.expect_log(r"timed out waiting for localhost")
        client, server = self.root.connect_pair()
        process = self.root.spawn(server)
        started = time.time()
        process.wait(timeout=20)
        client.close()
        self.assertLess(time.time() - started, 10)
        self.assertEqual(process.returncode, 0)
        self.assertIn("timed out waiting for localhost", self.root.error_messages())
        self.assertEqual(self.root.access_log(), "")

    def test_client_that_stops_reading(self):
        self.expect_log(r"quillsrv: send timed out for localhost")
        self.root.write("docs/big.bin", b"x" * 20_000_000)
        client, server = self.root.connect_pair()
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        process = self.root.spawn(server)
        client.sendall(b"GET /big.bin HTTP/1.0\r\n\r\n")
        process.wait(timeout=30)
        client.close()
        self.assertEqual(process.returncode, 0)
        self.assertIn("quillsrv: send timed out for localhost", self.root.error_messages())
        self.assertRegex(self.root.access_lines()[-1], r'"GET /big.bin HTTP/1.0" 200 \d+$')


    def test_log_counts_what_the_client_was_sent(self):
        self.expect_log(r"quillsrv: send timed out for localhost")
        self.root.write("docs/big.bin", b"x" * 40_000_000)  # more than the socket buffers hold
        client, server = self.root.connect_pair()
        process = self.root.spawn(server)
        client.sendall(b"GET /big.bin HTTP/1.0\r\n\r\n")
        client.settimeout(10)
        first = client.recv(1)
        started = time.time()
        process.wait(timeout=30)
        self.assertLess(time.time() - started, 15)
        # What left for the client can still be read; the rest was dropped.
        response = harness.Response(first + harness.read_to_close(client))
        client.close()
        self.assertEqual(process.returncode, 0)
        logged = re.search(r'"GET /big.bin HTTP/1.0" 200 (\d+)$', self.root.access_lines()[-1])
        self.assertIsNotNone(logged)
        self.assertEqual(int(logged.group(1)), len(response.body))
        self.assertLess(len(response.body), 40_000_000)

class CommandLine(unittest.TestCase):
    USAGE = (b"Usage: %s [-d directory] [-f file] [-t] [-v] [-h] [-i n] [-e e,t] [-g] [-s] [-l L,B,R,W,H,S]\n"
             b"\t-d directory : specify an alternate initial ServerRoot\n"
             b"\t-f file :      specify an alternate ServerConfigFile\n"
             b"\t-t :           check the configuration and exit\n"
             b"\t-v :           display program version\n"
             b"\t-h, -? :       display this text\n"
             b"\t-i n :         serve the connected socket n (one request)\n"
             b"\t-e e,t :       write the error and transfer logs on descriptors e and t\n"
             b"\t-g :           trace each connection\n"
             b"\t-s :           start no process for a connection (testing)\n"
             b"\t-l L,B,R,W,H,S : wait as a spare of the listener\n")

    def run_bin(self, *args):
        return subprocess.run([BIN, *args], capture_output=True, timeout=30)

    def check_usage(self, stderr, first_line=b""):
        self.assertTrue(stderr.startswith(first_line + BANNER_PREFIX), stderr)
        self.assertTrue(stderr.endswith(self.USAGE % BIN.encode()), stderr)

    def test_version_and_help(self):
        version = self.run_bin("-v")
        self.assertEqual(version.returncode, 1)
        self.assertTrue(version.stdout.startswith(BANNER_PREFIX) and version.stdout.endswith(b"\n"))
        for option in ("-h", "-?"):
            with self.subTest(option=option):
                result = self.run_bin(option)
                self.assertEqual(result.returncode, 1)
                self.check_usage(result.stderr)

    def test_scanner_messages(self):
        name = os.path.basename(BIN).encode()
        illegal = self.run_bin("-x")
        self.assertEqual(illegal.returncode, 1)
        self.check_usage(illegal.stderr, name + b": illegal option -- x\n")
        missing = self.run_bin("-d", "/tmp", "-f")
        self.assertEqual(missing.returncode, 1)
        self.check_usage(missing.stderr, name + b": option requires an argument -- f\n")

    def test_every_option_is_listed(self):
        """The options are found by asking the binary about every letter;
        the usage text, the manual's synopsis and options, and the README's
        command line and table each name all of them."""
        letters = [chr(c) for c in range(ord("a"), ord("z") + 1)] + [chr(c) for c in range(ord("A"), ord("Z") + 1)]
        taken = []
        for letter in letters + ["?"]:
            # A root that does not exist: a letter taken as an option ends
            # at the configuration, or asks for its argument.
            result = self.run_bin("-d", "/nonexistent-root", "-" + letter)
            if b"illegal option -- " + letter.encode() not in result.stderr:
                taken.append(letter)
        self.assertEqual(sorted(taken), sorted("defghilstv?"))
        usage = self.run_bin("-h").stderr.decode()
        with open(os.path.join(harness.HERE, "..", "..", "man", "quillsrv.8")) as f:
            manual = f.read()
        synopsis, options = manual.split(".SH DESCRIPTION")[0], manual.split(".SH OPTIONS")[1].split(".SH")[0]
        with open(os.path.join(harness.HERE, "..", "..", "README.md")) as f:
            readme = f.read().split("## Command line")[1].split("\nA per-connection process")[0]
        command_line = next(line for line in readme.split("\n") if line.startswith("    quillsrv "))
        for letter in taken:
            with self.subTest(option=letter):
                self.assertRegex(usage, rf"\t(-\w, )?-{re.escape(letter)}\b|, -{re.escape(letter)} ")
                self.assertIn(f"\\-{letter}", options)
                self.assertRegex(readme, rf"\| (`-\w`, )?`-{re.escape(letter)}[` ]")
                if letter != "?":
                    self.assertIn(f"[-{letter}", usage.split("\n")[1])
                    self.assertIn(f"\\-{letter}", synopsis)
                    self.assertIn(f"[-{letter}", command_line)

    def test_missing_configuration(self):
        result = self.run_bin("-d", "/nonexistent-root")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, b"quillsrv: could not open server config. file /nonexistent-root/conf/httpd.cnf\n"
                                        b"fopen: No such file or directory\n")

    def test_configuration_path(self):
        # The root and the file are joined with one "/"; arguments may be
        # attached to their letters.
        cases = [
            (("-d", "/nonexistent-root", "-f", "conf/other.cnf"), "/nonexistent-root/conf/other.cnf"),
            (("-d", "/nonexistent-root/", "-f", "conf/other.cnf"), "/nonexistent-root/conf/other.cnf"),
            (("-d/nonexistent-root/", "-fconf/other.cnf"), "/nonexistent-root/conf/other.cnf"),
            (("-gd", "/nonexistent-root"), "/nonexistent-root/conf/httpd.cnf"),
        ]
        for args, path in cases:
            with self.subTest(args=args):
                result = self.run_bin(*args)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, f"quillsrv: could not open server config. file {path}\n"
                                                f"fopen: No such file or directory\n".encode())

    def test_files_that_cannot_be_opened(self):
        cases = [
            ("ErrorLog /nonexistent-dir/e.log\n", (),
             b"quillsrv: could not open error log file /nonexistent-dir/e.log.\nfopen: No such file or directory\n"),
            ("TransferLog /nonexistent-dir/a.log\n", (),
             b"quillsrv: could not open transfer log file /nonexistent-dir/a.log.\nfopen: No such file or directory\n"),
            # Only the listener writes the pid file; it banners first.
            ("PidFile /nonexistent-dir/p.pid\n", ("-s",), b"quillsrv: could not log pid to file /nonexistent-dir/p.pid\n"),
        ]
        for directive, args, message in cases:
            with self.subTest(directive=directive):
                root = ServerRoot(httpd=directive)
                try:
                    result = self.run_bin("-d", root.path, *args)
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(result.stderr, message)
                finally:
                    root.cleanup()

    def test_bad_configuration_reads_no_client_byte(self):
        # The client still gets an answer that names no file, and the error
        # log gets the message as one line.
        root = ServerRoot(httpd="ServerType sometimes\n")
        try:
            client, server = root.connect_pair()
            process = root.spawn(server)
            out, err = process.communicate(timeout=30)
            self.assertEqual(process.returncode, 1)
            self.assertEqual(err, b"Syntax error on line 4 of " + root.file("conf/httpd.cnf").encode() +
                             b":\nServerType is either inetd or standalone.\n")
            client.settimeout(5)
            self.assertEqual(normalised(harness.read_to_close(client)),
                             b"HTTP/1.0 500 Server Error\r\n" + STANDARD + b"Content-type: text/html\r\n\r\n" +
                             page(b"500 Server Error", b"The server's configuration has an error.<P>\n"))
            client.close()
            self.assertEqual(root.error_messages(), ["Syntax error on line 4 of " + root.file("conf/httpd.cnf") +
                                                     ": ServerType is either inetd or standalone."])
        finally:
            root.cleanup()


class Listener(ServerTestCase):
    def test_serves_and_shuts_down_cleanly(self):
        self.root.write("docs/a.html", "hello\n")
        listener = self.root.start_listener()
        # The pid file follows the listening socket: give the listener a moment.
        pid_file = self.root.file("logs/httpd.pid")
        self.assertTrue(wait_until(lambda: os.path.exists(pid_file) and open(pid_file).read().endswith("\n")))
        with open(pid_file) as f:
            self.assertEqual(f.read(), f"{listener.pid}\n")
        for _ in range(40):
            self.assertEqual(self.root.request("GET /a.html HTTP/1.0\r\n\r\n").body, b"hello\n")
        # Every child ends and is reaped: neither a process nor a zombie stays.
        self.assertTrue(wait_until(lambda: process_children(listener.pid) == ([], [])),
                        process_children(listener.pid))
        # A connection still being served when the listener stops.
        idle = socket.create_connection(("127.0.0.1", self.root.port))
        self.assertTrue(wait_until(lambda: len(process_children(listener.pid)[0]) == 1))
        live, _ = process_children(listener.pid)
        status = self.root.stop_listener()
        self.assertEqual(status, 0)
        self.assertTrue(wait_until(lambda: all(process_state(pid) in (None, "Z") for pid in live)),
                        "a per-connection process outlived the listener")
        idle.close()
        self.assertIn("quillsrv: caught SIGTERM, shutting down", self.root.error_messages())

    def test_interrupt_and_break_also_stop_it(self):
        for sig in (signal.SIGINT, signal.SIGQUIT):
            with self.subTest(signal=sig):
                listener = self.root.start_listener()
                listener.send_signal(sig)
                self.assertEqual(listener.wait(timeout=10), 0)
                self.root.stop_listener()

    def test_trace_and_root_with_a_blank(self):
        # The server root holds a blank; the documents live elsewhere, since a
        # configuration word keeps its backslashes.
        root = ServerRoot()
        root.write("docs/a.html", "hello\n")
        plain_path = root.path
        root.path = plain_path + " with blank"
        os.makedirs(os.path.join(root.path, "logs"))
        os.rename(os.path.join(plain_path, "conf"), os.path.join(root.path, "conf"))
        try:
            listener = root.start_listener(["-g"])
            self.assertEqual(root.request("GET /a.html HTTP/1.0\r\n\r\n").body, b"hello\n")
            # Both processes (the start-up probe's and the request's) done.
            self.assertTrue(wait_until(lambda: root.error_log().count("lastmsg") == 2), root.error_log())
            listener.send_signal(signal.SIGTERM)
            console = listener.communicate(timeout=10)[0]
            root.stop_listener()
            # One console line per connection (the start-up probe and the request).
            self.assertTrue(console.startswith(BANNER_PREFIX), console)
            trace = rb"\[[A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \d{4}\] quillsrv: socket \d+ from 127\.0\.0\.1\n"
            self.assertEqual(len(re.findall(trace, console)), 2, console)
            # Every process leaves its two trace lines, in this order.
            traces = {}
            for message in root.error_messages():
                match = re.fullmatch(r"(\d+) (before DosWaitThread|lastmsg)", message)
                if match:
                    traces.setdefault(match.group(1), []).append(match.group(2))
            self.assertGreaterEqual(len(traces), 1)
            for pid, lines in traces.items():
                self.assertEqual(lines, ["before DosWaitThread", "lastmsg"], pid)
        finally:
            root.cleanup()
            root.path = plain_path
            root.cleanup()

    def test_stop_signal_is_taken_while_connections_wait(self):
        # Out of descriptors, the listening socket stays readable for ever:
        # the stop signal must still be seen.
        self.expect_log(r"socket error: accept failed")

        def few_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (16, 16))

        listener = self.root.start_listener(["-s"], preexec_fn=few_descriptors)
        clients = [socket.create_connection(("127.0.0.1", self.root.port)) for _ in range(16)]
        try:
            self.assertTrue(wait_until(lambda: "socket error: accept failed" in self.root.error_messages()))
            listener.send_signal(signal.SIGTERM)
            self.assertEqual(listener.wait(timeout=5), 0)
        finally:
            for client in clients:
                client.close()
        self.assertIn("socket error: accept failed", self.root.error_messages())

    def test_program_that_cannot_be_started(self):
        copy = self.root.file("quillsrv-copy")
        shutil.copy(BIN, copy)
        self.expect_log(re.escape(f"quillsrv: exec of {copy} failed"),
                        re.escape(f"unable to create new quillsrv {errno.ENOENT}"))
        self.root.start_listener(binary=copy)
        os.remove(copy)
        # Two error-log lines, and the connection is closed at once.
        self.assertEqual(self.root.request("GET / HTTP/1.0\r\n\r\n", timeout=10).raw, b"")
        messages = self.root.error_messages()
        self.assertIn(f"quillsrv: exec of {copy} failed", messages)
        self.assertIn(f"unable to create new quillsrv {errno.ENOENT}", messages)

    def test_port_in_use(self):
        with socket.socket() as taken:
            taken.bind(("0.0.0.0", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            root = ServerRoot(port=port)
            try:
                result = subprocess.run([BIN, "-d", root.path], capture_output=True, timeout=30)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, f"quillsrv: could not bind to port {port}\n"
                                                f"bind: Address already in use\n".encode())
            finally:
                root.cleanup()


if __name__ == "__main__":
    unittest.main()
