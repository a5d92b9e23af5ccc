"""Large answers and large request bodies through the real binary: slow and
stalled readers, a script's last short write, the byte counts of the
transfer log."""

import hashlib
import os
import re
import socket
import time

import harness
from harness import ServerRoot, ServerTestCase


def zombie_or_gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


class TransferTestCase(ServerTestCase):
    timeout = 30

    def make_root(self, **kwargs):
        root = ServerRoot(timeout=self.timeout)
        root.write("conf/srm.cnf", f"DocumentRoot {root.docs}\nScriptAlias /cgi-bin/ {root.path}/cgi-bin/\n")
        return root

    def script(self, name, text):
        return self.root.write("cgi-bin/" + name, text, 0o755)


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
        # The script writes a short line, then waits for the test to answer
        # it by a marker file, five times. A line held back for more bytes
        # would arrive only when the system gives up waiting (200 ms here),
        # every time: the quickest of the round trips shows it.
        marker = self.root.file("go")
        self.script("talk", "#!/bin/sh\necho 'Content-type: text/plain'\necho\n"
                            "for i in 1 2 3 4 5; do\n  echo \"line $i\"\n"
                            f"  n=0; while [ ! -e {marker}$i ] && [ $n -lt 2000 ]; do sleep 0.01; n=$((n+1)); done\n"
                            "done\n")
        client, server = self.root.connect_pair()
        process = self.root.spawn(server)
        client.sendall(b"GET /cgi-bin/talk HTTP/1.0\r\n\r\n")
        client.settimeout(10)
        got = b""
        round_trips = []
        for i in range(1, 6):
            while not got.endswith(b"line %d\n" % i):
                piece = client.recv(1000)
                self.assertTrue(piece, got)
                got += piece
            if i > 1:
                round_trips.append(time.monotonic() - asked)
            self.assertFalse(os.path.exists(marker + str(i)))
            asked = time.monotonic()
            self.root.write("go" + str(i), "")
        got += harness.read_to_close(client)
        client.close()
        process.communicate(timeout=30)
        self.assertTrue(got.endswith(b"\r\n\r\nline 1\nline 2\nline 3\nline 4\nline 5\n"), got)
        self.assertLess(min(round_trips), 0.15, round_trips)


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


class StalledReaders(TransferTestCase):
    timeout = 1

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
                    deadline = time.time() + 10
                    while time.time() < deadline and not zombie_or_gone(pid):
                        time.sleep(0.05)
                    self.assertTrue(zombie_or_gone(pid))
