"""Parsed documents served by the real binary: the answer's header, HEAD and
simple requests, exec of commands and scripts, and the transfer log."""

import os
import re
import socket
import time
import unittest

from harness import ServerRoot, ServerTestCase

ERROR_TEXT = b"[an error occurred while processing this directive]"
STANDARD = re.compile(rb"HTTP/1.0 200 OK\r\nDate: [^\r\n]+\r\nServer: QUILLSRV 1.04\r\nMIME-version: 1.0\r\n")

ENV_SCRIPT = """#!/bin/sh
echo "Content-type: text/plain"
echo "X-Ignored: yes"
echo
echo "script=$SCRIPT_NAME info=$PATH_INFO query=$QUERY_STRING method=$REQUEST_METHOD"
"""


class ParsedRoot(ServerRoot):
    """A root whose documents allow includes, with a directory for scripts
    beside documents, one where exec is refused, and a script alias."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        docs = self.docs
        self.write("conf/srm.cnf", f"DocumentRoot {docs}\nScriptAlias /cgi-bin/ {self.path}/cgi-bin/\n")
        self.write("conf/access.cnf",
                   f"<Directory {docs}>\nOptions Includes\n</Directory>\n"
                   f"<Directory {docs}/run>\nOptions Includes ExecCGI\n</Directory>\n"
                   f"<Directory {docs}/noexec>\nOptions IncludesNOEXEC\n</Directory>\n")
        self.write("cgi-bin/env.cgi", ENV_SCRIPT, mode=0o755)


class Answers(ServerTestCase):
    def make_root(self, **kwargs):
        return ParsedRoot(**kwargs)

    def test_document_without_directives(self):
        text = b"<P>plain text, <B>no</B> directives\n" * 50
        self.root.write("docs/plain.shtml", text)
        # A length the request gives for itself never reaches the answer.
        response = self.root.get("/plain.shtml", "Content-length: 3\r\n")
        self.assertEqual(response.exit_status, 0)
        self.assertRegex(response.raw, STANDARD)
        self.assertEqual(response.header_names(), ["Date", "Server", "MIME-version", "Content-type"])
        self.assertEqual(response.header("Content-type"), "text/html")
        self.assertEqual(response.body, text)
        self.assertRegex(self.root.access_lines()[-1], rf'"GET /plain.shtml HTTP/1.0" 200 {len(text)}$')

    def test_head_sends_the_header_only(self):
        self.root.write("docs/a.shtml", 'x<!--#exec cmd="echo ran >> ../ran.txt" -->')
        response = self.root.get("/a.shtml", method="HEAD")
        self.assertEqual(response.header("Content-type"), "text/html")
        self.assertIsNone(response.header("Content-length"))
        self.assertEqual(response.body, b"")
        self.assertFalse(os.path.exists(self.root.file("ran.txt")))
        self.assertRegex(self.root.access_lines()[-1], r'"HEAD /a.shtml HTTP/1.0" 200 0$')

    def test_simple_request_gets_the_scan_output_only(self):
        self.root.write("docs/a.shtml", '<!--#echo var="DOCUMENT_URI" --> and <!--#include file="b.txt" -->')
        self.root.write("docs/b.txt", "b\n")
        response = self.root.serve("GET /a.shtml\r\n")
        self.assertEqual(response.raw, b"/a.shtml and b\n")
        self.assertRegex(self.root.access_lines()[-1], r'"GET /a.shtml" 200 15$')

    def test_index_file_names_itself(self):
        self.root.write("conf/srm.cnf", f"DocumentRoot {self.root.docs}\nDirectoryIndex index.shtml\n")
        self.root.write("docs/sub/index.shtml", '<!--#echo var="DOCUMENT_URI" -->|<!--#echo var="DOCUMENT_NAME" -->')
        self.assertEqual(self.root.get("/sub/").body, b"/sub/index.shtml|index.shtml")

    def test_byte_count_covers_every_inserted_part(self):
        self.root.write("docs/run/count.shtml",
                        'a<!--#include virtual="/b.txt" -->c<!--#exec cmd="printf 12345" -->'
                        '<!--#exec cgi="/cgi-bin/env.cgi" --><!--#fsize file="count.shtml" -->'
                        '<!--#nothing -->z')
        self.root.write("docs/b.txt", "b" * 10000)
        self.expect_log(r"quillsrv: unknown directive nothing in parsed doc .*/count.shtml")
        response = self.root.get("/run/count.shtml")
        self.assertTrue(response.body.startswith(b"a" + b"b" * 10000 + b"c12345script=/cgi-bin/env.cgi"))
        self.assertTrue(response.body.endswith(b"   1K" + ERROR_TEXT + b"z"))
        self.assertIsNone(response.header("X-Ignored"))
        self.assertRegex(self.root.access_lines()[-1], rf'"GET /run/count.shtml HTTP/1.0" 200 {len(response.body)}$')

    def test_document_that_cannot_be_read(self):
        if os.geteuid() == 0:
            self.skipTest("file permissions do not hold for root")
        self.expect_log(r"quillsrv: access to .*/locked.shtml failed for localhost, "
                        r"reason: file permissions deny server access")
        self.root.write("docs/locked.shtml", "secret", mode=0)
        response = self.root.get("/locked.shtml")
        self.assertEqual(response.status, 403)
        self.assertIn(b"/locked.shtml", response.body)


class Exec(ServerTestCase):
    def make_root(self, **kwargs):
        return ParsedRoot(**kwargs)

    def test_command_environment_and_directory(self):
        self.root.write("docs/cmd.shtml",
                        '<!--#exec cmd="echo \\"$PATH_INFO|$PATH_TRANSLATED|$QUERY_STRING|'
                        '$QUERY_STRING_UNESCAPED|$DOCUMENT_URI|$SERVER_SOFTWARE|$(pwd)\\"" -->'
                        '<!--#exec cmd="echo $QUERY_STRING" -->'
                        '<!--#echo var="QUERY_STRING_UNESCAPED" -->')
        response = self.root.get("/cmd.shtml/x/y?a=%41%3B")
        docs = os.path.realpath(self.root.docs)
        self.assertEqual(response.body.decode(),
                         f"/x/y|{self.root.docs}/x/y|a=%41%3B|a=A\\;|/cmd.shtml|QUILLSRV 1.04|{docs}\n"
                         "a=%41%3B\n(none)")

    def test_command_output_and_errors(self):
        self.root.write("docs/cmd.shtml", '[<!--#exec cmd="printf out; echo err >&2" -->]')
        self.assertEqual(self.root.get("/cmd.shtml").body, b"[out]")
        self.assertIn("err", self.root.error_messages())
        self.expect_log(r"err")

    def test_no_exec_directory(self):
        self.expect_log(r"quillsrv: exec used but not allowed in .*/noexec/a.shtml")
        self.root.write("docs/noexec/a.shtml",
                        'a<!--#exec cmd="echo ran" -->b<!--#exec cgi="/cgi-bin/env.cgi" -->'
                        '<!--#echo var="DOCUMENT_NAME" -->')
        response = self.root.get("/noexec/a.shtml")
        self.assertEqual(response.body, b"a" + ERROR_TEXT + b"b" + ERROR_TEXT + b"a.shtml")

    def test_parameter_with_a_nul_byte_is_refused(self):
        # The access rules deny the file; the name with a NUL byte at its end
        # must not reach it through an include.
        self.root.write("conf/access.cnf", self.root.read("conf/access.cnf") +
                        "<Directory */topsecret.txt>\n<Limit GET>\norder deny,allow\ndeny from all\n"
                        "</Limit>\n</Directory>\n")
        self.root.write("docs/topsecret.txt", "top secret\n")
        self.root.write("docs/a.shtml", b'[<!--#include file="topsecret.txt\0" -->]')
        self.expect_log(r"quillsrv: access to .*/topsecret.txt failed for .*",
                        r"quillsrv: NUL byte in parameter file to tag include in .*/a.shtml")
        self.assertEqual(self.root.get("/topsecret.txt").status, 403)
        self.assertEqual(self.root.get("/a.shtml").body, b"[" + ERROR_TEXT + b"]")

    def test_script_through_a_script_alias(self):
        self.root.write("docs/a.shtml", '[<!--#exec cgi="/cgi-bin/env.cgi" -->]')
        response = self.root.get("/a.shtml/more?k=v")
        self.assertEqual(response.body, b"[script=/cgi-bin/env.cgi info=/more query=k=v method=GET\n]")
        self.assertIsNone(response.header("X-Ignored"))
        self.assertEqual(response.header("Content-type"), "text/html")

    def test_relative_script_needs_exec_cgi(self):
        self.expect_log(r"invalid CGI ref env.cgi in .*/docs/a.shtml",
                        r"invalid CGI ref /run/env.cgi in .*/docs/a.shtml")
        self.root.write("docs/run/env.cgi", ENV_SCRIPT, mode=0o755)
        self.root.write("docs/env.cgi", ENV_SCRIPT, mode=0o755)
        self.root.write("docs/run/a.shtml", '<!--#exec cgi="env.cgi" -->')
        self.root.write("docs/a.shtml", '<!--#exec cgi="env.cgi" -->|<!--#exec cgi="/run/env.cgi" -->')
        self.assertEqual(self.root.get("/run/a.shtml").body,
                         b"script=/run/env.cgi info= query= method=GET\n")
        self.assertEqual(self.root.get("/a.shtml").body, ERROR_TEXT + b"|" + ERROR_TEXT)

    def test_script_that_cannot_start(self):
        self.expect_log(r"exec of .*/docs/run/plain.cgi failed, errno is 13",
                        r"invalid CGI ref plain.cgi in .*/docs/run/a.shtml")
        self.root.write("docs/run/plain.cgi", ENV_SCRIPT, mode=0o644)
        self.root.write("docs/run/a.shtml", 'a<!--#exec cgi="plain.cgi" -->b')
        self.assertEqual(self.root.get("/run/a.shtml").body, b"a" + ERROR_TEXT + b"b")
        self.assertEqual(len(self.root.error_messages()), 2)

    def test_script_redirects(self):
        self.expect_log(r"killing CGI process \d+")
        self.root.write("cgi-bin/away.cgi", '#!/bin/sh\necho "Location: http://elsewhere.test/x?a&b"\necho\n',
                        mode=0o755)
        self.root.write("cgi-bin/local.cgi", '#!/bin/sh\necho "Location: /target.txt"\necho\n', mode=0o755)
        self.root.write("docs/target.txt", "the target\n")
        self.root.write("docs/a.shtml",
                        '[<!--#exec cgi="/cgi-bin/away.cgi" -->][<!--#exec cgi="/cgi-bin/local.cgi" -->]')
        response = self.root.get("/a.shtml")
        self.assertEqual(response.body,
                         b'[<A HREF="http://elsewhere.test/x?a&amp;b">http://elsewhere.test/x?a&amp;b</A>]'
                         b"[the target\n]")
        # One line for the request, written when the document ends and
        # counting all of it, though the target was served in place.
        lines = self.root.access_lines()
        self.assertEqual(len(lines), 1)
        self.assertRegex(lines[0], rf'"GET /a.shtml HTTP/1.0" 200 {len(response.body)}$')

    def test_redirect_of_one_script_does_not_reach_the_next(self):
        self.expect_log(r"killing CGI process \d+")
        self.root.write("cgi-bin/away.cgi", '#!/bin/sh\necho "Location: http://elsewhere.test/"\necho\n', mode=0o755)
        self.root.write("docs/a.shtml", '[<!--#exec cgi="/cgi-bin/away.cgi" -->][<!--#exec cgi="/cgi-bin/env.cgi" -->]')
        response = self.root.get("/a.shtml")
        self.assertEqual(response.body,
                         b'[<A HREF="http://elsewhere.test/">http://elsewhere.test/</A>]'
                         b"[script=/cgi-bin/env.cgi info= query= method=GET\n]")


class TimeOut(ServerTestCase):
    def make_root(self, **kwargs):
        return ParsedRoot(timeout=1)

    def test_client_that_stops_reading(self):
        self.expect_log(r"quillsrv: send timed out for localhost")
        # Text the scan writes itself, after a block copy that has ended.
        self.root.write("docs/inc.txt", "i\n")
        self.root.write("docs/big.shtml", b'<!--#include file="inc.txt" -->' + b"x" * 20_000_000)
        client, server = self.root.connect_pair()
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        process = self.root.spawn(server)
        client.sendall(b"GET /big.shtml HTTP/1.0\r\n\r\n")
        started = time.time()
        process.communicate(timeout=30)
        client.close()
        self.assertLess(time.time() - started, 15)
        self.assertEqual(process.returncode, 0)
        self.assertIn("quillsrv: send timed out for localhost", self.root.error_messages())
        self.assertRegex(self.root.access_lines()[-1], r'"GET /big.shtml HTTP/1.0" 200 \d+$')

    def test_client_that_reads_slowly_gets_the_whole_document(self):
        # The answer takes longer than the time-out, but no single write
        # waits that long.
        text = b"y" * 8_000_000
        self.root.write("docs/long.shtml", b'<!--#echo var="DOCUMENT_NAME" -->' + text)
        client, server = self.root.connect_pair()
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
        process = self.root.spawn(server)
        client.sendall(b"GET /long.shtml HTTP/1.0\r\n\r\n")
        client.settimeout(30)
        chunks = []
        started = time.time()
        while True:
            data = client.recv(65536)
            if not data:
                break
            chunks.append(data)
            time.sleep(0.02)
        client.close()
        process.communicate(timeout=30)
        self.assertGreater(time.time() - started, 2)
        self.assertEqual(process.returncode, 0)
        self.assertTrue(b"".join(chunks).endswith(b"\r\n\r\nlong.shtml" + text))
        self.assertRegex(self.root.access_lines()[-1], rf'"GET /long.shtml HTTP/1.0" 200 {len(text) + 10}$')


if __name__ == "__main__":
    unittest.main()
