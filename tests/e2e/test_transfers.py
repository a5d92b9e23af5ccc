"""Large answers and large request bodies through the real binary: slow and
stalled readers, a script's last short write, the byte counts of the
transfer log."""

import hashlib
import os
import re
import socket
import time

import harness
from harness import ServerRoot, ServerTestCase, gone, wait_until


class TransferTestCase(ServerTestCase):
    timeout = 30

    def narrow_pair(self):
        """A connected pair whose ends hold only a few kilobytes in flight:
        the client's receive buffer is set before it connects."""
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            client = socket.socket()
            client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            client.connect(listener.getsockname())
            server, _ = listener.accept()
        server.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
        return client, server

    def make_root(self, **kwargs):
        root = ServerRoot(timeout=self.timeout)
        root.write("conf/srm.cnf", f"DocumentRoot {root.docs}\nScriptAlias /cgi-bin/ {root.path}/cgi-bin/\n")
        return root

    def script(self, name, text):
        return self.root.write("cgi-bin/" + name, text, 0o755)

    def receive_until(self, client, got, ended):
        """Reads on until `ended(got)`: the connection must not end first."""
        while not ended(got):
            piece = client.recv(1000)
            self.assertTrue(piece, got)
            got += piece
        return got


class LargeAnswers(TransferTestCase):
    def test_slow_reader_receives_a_hundred_megabytes(self):
        data = os.urandom(100 << 20)
        self.root.write("docs/big.bin", data)
        client, server = self.root.connect_pair()
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        process = self.root.spawn(server)
        client.sendall(b"GET /big.bin HTTP/1.0\r\n\r\n")
        client.settimeout(30)
        digest = hashlib.sha256()
        head = b""
        received = 0
        while True:
            piece = client.recv(65536)
            if not piece:
                break
            if received == 0 or len(head) < 4096:
                head += piece
            received += len(piece)
            digest.update(piece)
            # Slower than the server: the pipe and the socket stay full.
            time.sleep(0.0005)
        client.close()
        process.communicate(timeout=30)
        header_size = head.index(b"\r\n\r\n") + 4
        self.assertEqual(received - header_size, len(data))
        whole = hashlib.sha256(head[:header_size] + data).hexdigest()
        self.assertEqual(digest.hexdigest(), whole)
        self.assertEqual(process.returncode, 0)
        self.assertTrue(self.root.access_lines()[-1].endswith(f" 200 {len(data)}"))

    def test_answers_larger_than_the_socket_takes_at_once_arrive_whole(self):
        # The server's end takes a few kilobytes and the client reads late:
        # the end of the answer waits for room in the socket, whether it
        # fits the response pipe or not.
        for size in (1000, 60_000, 200_000):
            with self.subTest(size=size):
                data = os.urandom(size)
                self.root.write("docs/part.bin", data)
                client, server = self.narrow_pair()
                process = self.root.spawn(server)
                client.sendall(b"GET /part.bin HTTP/1.0\r\n\r\n")
                client.settimeout(30)
                time.sleep(0.3)
                got = harness.read_to_close(client)
                client.close()
                process.communicate(timeout=30)
                self.assertEqual(process.returncode, 0)
                self.assertTrue(got.startswith(b"HTTP/1.0 200 OK\r\n"), got[:100])
                self.assertEqual(got[got.index(b"\r\n\r\n") + 4:], data)
                self.assertTrue(self.root.access_lines()[-1].endswith(f" 200 {size}"))

    def test_an_answer_written_in_pieces_arrives_in_order(self):
        # A parsed document's text and its directives' output, written piece
        # by piece: pieces go straight to the socket while the pipe holds
        # nothing, and through the pipe behind what it holds. A slow reader
        # with a narrow connection, and a prompt one after a file spliced
        # into the pipe first.
        lines = b"".join(b"line %07d\n" % n for n in range(100_000))
        # Large enough to be spliced into the pipe rather than copied.
        included = b"".join(b"included %06d\n" % n for n in range(10_000))
        self.root.write("conf/access.cnf", f"<Directory {self.root.docs}>\nOptions Includes\n</Directory>\n")
        self.root.write("docs/inc.txt", included)
        include = b'<!--#include file="inc.txt" -->'
        name = b'<!--#echo var="DOCUMENT_NAME" -->'
        cases = [
            ("slow reader", lines[:600_000] + include + lines[600_000:] + name, True,
             lines[:600_000] + included + lines[600_000:] + b"order.shtml"),
            ("prompt reader", include + b"after the file\n" + name, False, included + b"after the file\norder.shtml"),
        ]
        for label, document, slow, expected in cases:
            with self.subTest(label):
                self.root.write("docs/order.shtml", document)
                client, server = self.narrow_pair() if slow else self.root.connect_pair()
                process = self.root.spawn(server)
                client.sendall(b"GET /order.shtml HTTP/1.0\r\n\r\n")
                client.settimeout(30)
                chunks = []
                while True:
                    piece = client.recv(8192)
                    if not piece:
                        break
                    chunks.append(piece)
                    if slow and len(chunks) % 8 == 0:
                        time.sleep(0.001)
                client.close()
                process.communicate(timeout=30)
                got = b"".join(chunks)
                self.assertEqual(process.returncode, 0)
                self.assertEqual(got[got.index(b"\r\n\r\n") + 4:], expected)

    def test_what_a_script_wrote_arrives_while_it_waits(self):
        # The script writes a first part, then waits until the client has
        # all of it: a part the socket takes at once, one that fills it and
        # must be sent as room comes, and a part after which the script
        # closes its output (the answer is complete while it still runs).
        mark = self.root.file("go-on")
        for size, closes in ((1000, False), (30_000, False), (100, True)):
            with self.subTest(size=size, closes=closes):
                self.root.write("docs/first.bin", os.urandom(size))
                if os.path.exists(mark):
                    os.remove(mark)
                self.script("parts", "#!/bin/sh\necho 'Content-type: application/octet-stream'\necho\n"
                                     f"cat {self.root.docs}/first.bin\n" + ("exec >&-\n" if closes else "") +
                                     f"i=0; while [ ! -e {mark} ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n" +
                                     ("" if closes else "echo end\n"))
                client, server = self.narrow_pair()
                process = self.root.spawn(server)
                try:
                    client.settimeout(10)
                    client.sendall(b"GET /cgi-bin/parts HTTP/1.0\r\n\r\n")
                    time.sleep(0.3)
                    received = b""
                    while b"\r\n\r\n" not in received or len(received) - received.index(b"\r\n\r\n") - 4 < size:
                        piece = client.recv(65536)
                        self.assertTrue(piece, len(received))
                        received += piece
                    self.assertFalse(os.path.exists(mark))
                    self.assertNotIn(b"end", received[received.index(b"\r\n\r\n"):][size:])
                    open(mark, "w").close()
                    received += harness.read_to_close(client)
                finally:
                    client.close()
                process.communicate(timeout=30)
                body = received[received.index(b"\r\n\r\n") + 4:]
                self.assertEqual(len(body), size + (0 if closes else 4))
                if not closes:
                    self.assertTrue(body.endswith(b"end\n"))

    def test_script_output_arrives_whole_and_is_counted(self):
        data = os.urandom(3 << 20)
        self.root.write("docs/data.bin", data)
        self.script("copy", f"#!/bin/sh\necho 'Content-type: application/octet-stream'\necho\n"
                            f"cat {self.root.docs}/data.bin\n")
        response = self.root.get("/cgi-bin/copy")
        self.assertEqual(response.status, 200)
        self.assertEqual(response.body, data)
        self.assertTrue(self.root.access_lines()[-1].endswith(f'"GET /cgi-bin/copy HTTP/1.0" 200 {len(data)}'))

    def test_last_short_write_of_a_script_arrives_at_once(self):
        # The script writes a short line, then waits until the test answers
        # it through a named pipe, five times. A line held back for more
        # bytes would arrive only when the system gives up waiting (200 ms
        # here), every time: the quickest of the round trips shows it.
        go = self.root.file("go")
        for i in range(1, 6):
            os.mkfifo(go + str(i))
        self.script("talk", "#!/bin/sh\necho 'Content-type: text/plain'\necho\n"
                            f"for i in 1 2 3 4 5; do echo \"line $i\"; read answer < {go}$i; done\n")
        client, server = self.root.connect_pair()
        process = self.root.spawn(server)
        client.sendall(b"GET /cgi-bin/talk HTTP/1.0\r\n\r\n")
        client.settimeout(10)
        got = b""
        round_trips = []
        for i in range(1, 6):
            got = self.receive_until(client, got, lambda got: got.endswith(b"line %d\n" % i))
            if i > 1:
                round_trips.append(time.monotonic() - asked)
            asked = time.monotonic()
            with open(go + str(i), "w") as fifo:
                fifo.write("go\n")
        got += harness.read_to_close(client)
        client.close()
        process.communicate(timeout=30)
        self.assertTrue(got.endswith(b"\r\n\r\nline 1\nline 2\nline 3\nline 4\nline 5\n"), got)
        self.assertLess(min(round_trips), 0.15, round_trips)

    def test_header_block_arrives_before_the_body_is_written(self):
        # The script writes its body only once the client has its header
        # block: a header held back to go out with the body never arrives.
        go = self.root.file("go")
        os.mkfifo(go)
        self.script("later", "#!/bin/sh\necho 'Content-type: text/plain'\necho\n"
                             f"read answer < {go}\necho body\n")
        client, server = self.root.connect_pair()
        process = self.root.spawn(server)
        client.sendall(b"GET /cgi-bin/later HTTP/1.0\r\n\r\n")
        client.settimeout(5)
        got = self.receive_until(client, b"", lambda got: b"\r\n\r\n" in got)
        with open(go, "w") as fifo:
            fifo.write("go\n")
        got += harness.read_to_close(client)
        client.close()
        process.communicate(timeout=30)
        self.assertTrue(got.startswith(b"HTTP/1.0 200 OK\r\n"), got)
        self.assertTrue(got.endswith(b"\r\n\r\nbody\n"), got)


SUM_SCRIPT = """#!/bin/sh
echo 'Content-type: text/plain'
echo
echo "$REQUEST_METHOD $CONTENT_LENGTH"
head -c "$CONTENT_LENGTH" | sha256sum
"""


class RequestBodies(TransferTestCase):
    def test_bodies_of_every_size_arrive_whole(self):
        self.script("sum", SUM_SCRIPT)
        for method, size in (("POST", 0), ("POST", 1), ("POST", 65535), ("POST", 65536), ("POST", 65537),
                             ("PUT", 3_000_007), ("POST", 20_000_000)):
            with self.subTest(method=method, size=size):
                body = os.urandom(size)
                response = self.root.serve(b"%s /cgi-bin/sum HTTP/1.0\r\nContent-length: %d\r\n\r\n"
                                           % (method.encode(), size) + body)
                self.assertEqual(response.status, 200)
                self.assertEqual(response.body.decode(),
                                 f"{method} {size}\n{hashlib.sha256(body).hexdigest()}  -\n")

    def test_body_sent_in_pieces_arrives_whole(self):
        self.script("sum", SUM_SCRIPT)
        body = os.urandom(300_000)
        client, server = self.root.connect_pair()
        process = self.root.spawn(server)
        client.sendall(b"POST /cgi-bin/sum HTTP/1.0\r\nContent-length: %d\r\n\r\n" % len(body))
        for at in range(0, len(body), 10_000):
            client.sendall(body[at:at + 10_000])
            time.sleep(0.005)
        client.settimeout(30)
        response = harness.Response(harness.read_to_close(client))
        client.close()
        process.communicate(timeout=30)
        self.assertEqual(response.body.decode(), f"POST {len(body)}\n{hashlib.sha256(body).hexdigest()}  -\n")


CONTINUE = b"HTTP/1.0 100 Continue\r\n\r\n"


class ContinueAnswers(TransferTestCase):
    """The interim 100 answer to a client that waits for leave to send its
    body, and only to such a client."""

    expected_log = [r"quillsrv: access to .* failed for localhost, reason: .*"]

    def setUp(self):
        super().setUp()
        self.root.write("conf/srm.cnf", self.root.read("conf/srm.cnf") + f"OldScriptAlias /old/ {self.root.path}/old/\n")
        self.script("sum", SUM_SCRIPT)
        self.script("nph-sum", "#!/bin/sh\nprintf 'HTTP/1.0 200 OK\\r\\n\\r\\n'\n"
                               "head -c \"$CONTENT_LENGTH\" | sha256sum\n")
        self.root.write("old/sum", "#!/bin/sh\necho 'Content-type: text/plain'\necho\nhead -c \"$1\" | sha256sum\n", 0o755)
        self.root.write("docs/page.html", "a page\n")
        self.script("hello", "#!/bin/sh\necho 'Content-type: text/plain'\necho\necho hello\n")

    def exchange(self, head, body, wait_for_continue):
        """Sends the head; with `wait_for_continue` reads the 100 answer before
        the body goes. Returns what came before the body was sent and the rest."""
        client, server = self.root.connect_pair()
        process = self.root.spawn(server)
        client.settimeout(10)
        client.sendall(head)
        early = b""
        if wait_for_continue:
            while len(early) < len(CONTINUE):
                piece = client.recv(len(CONTINUE) - len(early))
                if not piece:
                    break
                early += piece
        client.sendall(body)
        rest = harness.read_to_close(client)
        client.close()
        process.communicate(timeout=30)
        return early, rest

    def test_continue_only_where_a_body_will_be_read(self):
        body = os.urandom(100_000)
        digest = hashlib.sha256(body).hexdigest().encode()
        cases = [
            # request line, Expect value, 100 expected, status, body ends
            # with, the transfer log's status (None: old-style scripts log
            # a completed request nowhere)
            (b"POST /cgi-bin/sum HTTP/1.1", b"100-continue", True, 200, digest + b"  -\n", "200"),
            (b"PUT /cgi-bin/sum HTTP/1.1", b"100-Continue", True, 200, digest + b"  -\n", "200"),
            (b"POST /cgi-bin/nph-sum HTTP/1.1", b"100-continue", True, 200, digest + b"  -\n", "-"),
            (b"POST /old/sum HTTP/1.1", b"100-continue", True, 200, digest + b"  -\n", None),
            (b"POST /cgi-bin/sum HTTP/1.2", b" 100-continue ", True, 200, digest + b"  -\n", "200"),
            (b"POST /cgi-bin/sum HTTP/1.0", b"100-continue", False, 200, digest + b"  -\n", "200"),
            (b"POST /cgi-bin/sum HTTP/1.1", b"100-continue-later", False, 200, digest + b"  -\n", "200"),
            (b"POST /cgi-bin/sum HTTP/1.1", None, False, 200, digest + b"  -\n", "200"),
            (b"POST /page.html HTTP/1.1", b"100-continue", False, 501, None, "501"),
            (b"POST /cgi-bin/missing HTTP/1.1", b"100-continue", False, 404, None, "404"),
            (b"GET /cgi-bin/hello HTTP/1.1", b"100-continue", False, 200, b"hello\n", "200"),
        ]
        for line, expect, continued, status, ending, logged in cases:
            with self.subTest(line=line, expect=expect):
                head = line + b"\r\nContent-length: %d\r\n" % len(body)
                if expect is not None:
                    head += b"Expect: " + expect + b"\r\n"
                head += b"\r\n"
                lines_before = len(self.root.access_lines())
                early, rest = self.exchange(head, body, continued)
                self.assertEqual(early, CONTINUE if continued else b"")
                self.assertNotIn(b"100 Continue", rest)
                response = harness.Response(rest)
                self.assertEqual(response.status, status, rest[:200])
                if ending is not None:
                    self.assertTrue(response.body.endswith(ending), response.body[-200:])
                lines = self.root.access_lines()
                if logged is None:
                    self.assertEqual(len(lines), lines_before)
                else:
                    self.assertEqual(len(lines), lines_before + 1)
                    self.assertRegex(lines[-1], r'^[^"]*"%s" %s ' % (re.escape(line.decode()), re.escape(logged)))


class ByteCounts(TransferTestCase):
    """The transfer log counts the body bytes written for the client, on
    every way an answer is made; "-" where the server keeps no count."""

    expected_log = [r"killing CGI process \d+", r"quillsrv: malformed header from script",
                    r"quillsrv: access to .*/missing failed for localhost, reason: file does not exist"]

    def test_count_is_the_body_the_client_got(self):
        root = self.root
        docs = root.docs
        root.write("conf/access.cnf", f"<Directory {docs}>\nOptions Indexes Includes\n</Directory>\n")
        root.write("docs/a.txt", "hello\n")
        root.write("docs/big.bin", b"b" * 200_000)
        root.write("docs/dir/one.txt", "1")
        sh = "#!/bin/sh\n"
        self.script("ok", sh + "echo 'Content-type: text/plain'\necho\nprintf body\n")
        self.script("away", sh + "echo 'Location: http://elsewhere.test/x'\necho\n")
        self.script("short", sh + "echo 'no header block'\n")
        self.script("to-missing", sh + "echo 'Location: /missing'\necho\n")
        self.script("nph-x", sh + "printf 'HTTP/1.0 200 OK\\r\\n\\r\\nnph'\n")
        root.write("docs/p.shtml", '[<!--#include file="a.txt" -->][<!--#exec cgi="/cgi-bin/ok" -->]'
                                   '[<!--#include virtual="/a.txt" -->]')
        root.write("docs/bad.shtml", '[<!--#exec cgi="/cgi-bin/short" -->]not sent')
        root.write("docs/gone.shtml", '[<!--#exec cgi="/cgi-bin/to-missing" -->]not sent')
        cases = [
            # request line, header lines; None: the body's length is logged
            ("GET /a.txt HTTP/1.0", "", None),
            ("GET /big.bin HTTP/1.0", "", None),
            ("GET /big.bin HTTP/1.0", "Range: bytes=10-99\r\n", None),
            ("HEAD /a.txt HTTP/1.0", "", None),
            ("GET /dir/ HTTP/1.0", "", None),
            ("GET /p.shtml HTTP/1.0", "", None),
            ("GET /cgi-bin/ok HTTP/1.0", "", None),
            # The server's page in place of a script's body, or after part
            # of a parsed document, counts as that body.
            ("GET /cgi-bin/away HTTP/1.0", "", None),
            ("GET /cgi-bin/short HTTP/1.0", "", None),
            ("GET /cgi-bin/to-missing HTTP/1.0", "", None),
            ("GET /bad.shtml HTTP/1.0", "", None),
            ("GET /gone.shtml HTTP/1.0", "", None),
            # A page that is the whole answer, and a script that writes its
            # own status line, keep no count.
            ("GET /missing HTTP/1.0", "", "-"),
            ("GET /a.txt HTTP/1.0", "If-modified-since: Fri, 01-Jan-2100 00:00:00 GMT\r\n", "-"),
            ("GET /cgi-bin/nph-x HTTP/1.0", "", "-"),
        ]
        for line, headers, logged in cases:
            with self.subTest(line=line, headers=headers):
                response = root.serve(f"{line}\r\n{headers}\r\n")
                expected = str(len(response.body)) if logged is None else logged
                self.assertRegex(root.access_lines()[-1], f'"{re.escape(line)}" [-0-9]+ {expected}$')


class StalledReaders(TransferTestCase):
    timeout = 1

    def test_client_that_never_reads_a_small_answer_is_cut_off(self):
        # The answer fits the response pipe, not the socket.
        self.expect_log(r"quillsrv: send timed out for localhost")
        self.root.write("docs/small.bin", b"x" * 60_000)
        client, server = self.narrow_pair()
        process = self.root.spawn(server)
        client.sendall(b"GET /small.bin HTTP/1.0\r\n\r\n")
        started = time.time()
        process.communicate(timeout=30)
        self.assertLess(time.time() - started, 15)
        client.close()
        self.assertEqual(process.returncode, 0)
        self.assertEqual(self.root.error_messages()[-1], "quillsrv: send timed out for localhost")

    def test_client_that_stops_reading_is_cut_off(self):
        self.expect_log(r"quillsrv: send timed out for localhost", r"killing CGI process \d+")
        self.root.write("docs/big.bin", b"x" * 30_000_000)
        self.script("endless", "#!/bin/sh\necho 'Content-type: text/plain'\necho\nexec yes\n")
        for path in ("/big.bin", "/cgi-bin/endless"):
            with self.subTest(path=path):
                client, server = self.root.connect_pair()
                client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                process = self.root.spawn(server)
                client.sendall(b"GET %s HTTP/1.0\r\n\r\n" % path.encode())
                started = time.time()
                process.communicate(timeout=30)
                self.assertLess(time.time() - started, 15)
                client.close()
                self.assertEqual(process.returncode, 0)
                self.assertEqual(self.root.error_messages()[-1], "quillsrv: send timed out for localhost")
                line = self.root.access_lines()[-1]
                self.assertRegex(line, r'"GET %s HTTP/1.0" 200 \d+$' % re.escape(path))
                if path == "/big.bin":
                    self.assertLess(int(line.rsplit(" ", 1)[1]), 30_000_000)
                else:
                    killed = [m for m in self.root.error_messages() if m.startswith("killing CGI process ")]
                    pid = int(killed[-1].rsplit(" ", 1)[1])
                    self.assertTrue(wait_until(lambda: gone(pid)))
