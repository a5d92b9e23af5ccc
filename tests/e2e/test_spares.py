"""The spare-process model (SpareProcesses above 0): processes started
ahead of their connections, each still serving one request only."""

import errno
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import time
import unittest

from harness import (BIN, Response, ServerRoot, ServerTestCase, connect_from, process_stats, read_to_close,
                     tcp_sockets, wait_until)

PARENT_SCRIPT = """#!/bin/sh
echo "Content-type: text/plain"
echo ""
echo "parent $PPID"
"""


def process_table():
    """pid -> (parent pid, state letter, voluntary context switches) of every process."""
    table = {}
    for pid, fields in process_stats():
        try:
            with open(f"/proc/{pid}/status") as f:
                switches = int(re.search(r"^voluntary_ctxt_switches:\s+(\d+)", f.read(), re.M).group(1))
        except (OSError, AttributeError):
            continue
        table[pid] = (int(fields[1]), fields[0], switches)
    return table


def descendants(pid):
    """The processes below `pid`: {pid: (state, voluntary context switches)}."""
    table = process_table()
    below = {}
    frontier = [pid]
    while frontier:
        parent = frontier.pop()
        for child, (ppid, state, switches) in table.items():
            if ppid == parent and child not in below:
                below[child] = (state, switches)
                frontier.append(child)
    return below


def all_ended(pids):
    """Whether every process of `pids` has ended (a zombie has)."""
    return not any(os.path.exists(f"/proc/{pid}") and process_table().get(pid, (0, "Z"))[1] != "Z"
                   for pid in pids)


def sockets_of(pid):
    """The socket inodes that process `pid` holds."""
    found = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:"):
                found.add(target)
    except OSError:
        pass
    return found


def listening_socket(port):
    """The socket listening on `port`, as /proc/net names it."""
    listening = tcp_sockets(port, "0A")
    return listening[0] if listening else None


def spares_of(pid):
    """The processes below listener `pid` that wait as spares: they hold
    its listening socket, which a process that took a connection has
    closed."""
    port = None
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        words = f.read().split(b"\0")
    root = words[words.index(b"-d") + 1].decode()
    with open(os.path.join(root, "conf", "httpd.cnf")) as f:
        port = int(re.search(r"(?m)^Port (\d+)", f.read()).group(1))
    listening = listening_socket(port)
    return [child for child, (state, _) in descendants(pid).items()
            if state != "Z" and listening in sockets_of(child)]


def connections_held_by(pid, port):
    """How many connections to `port` process `pid` holds (accepted ones,
    not the listening socket)."""
    return len(sockets_of(pid) & set(tcp_sockets(port, "01")))


def board_of(pid):
    """The path that opens the board listener `pid` shares with its processes."""
    for fd in os.listdir(f"/proc/{pid}/fd"):
        path = f"/proc/{pid}/fd/{fd}"
        try:
            if os.readlink(path).startswith("/memfd:quillsrv-spares"):
                return path
        except OSError:
            pass
    raise AssertionError("no board")


def get(root, path, timeout=30):
    return root.request(f"GET {path} HTTP/1.0\r\n\r\n", timeout=timeout)


class Spares(ServerTestCase):
    def make_root(self, **kwargs):
        return ServerRoot(httpd="SpareProcesses 3\n",
                          srm=f"ScriptAlias /cgi-bin/ @CGI@/\n", **kwargs)

    def setUp(self):
        super().setUp()
        cgi = self.root.file("cgi-bin")
        text = self.root.read("conf/srm.cnf").replace("@CGI@", cgi)
        self.root.write("conf/srm.cnf", text)
        self.root.write("cgi-bin/parent.sh", PARENT_SCRIPT, mode=0o755)
        self.root.write("docs/a.html", "hello\n")

    def test_a_fresh_process_for_every_connection(self):
        listener = self.root.start_listener()
        parents = []
        for _ in range(12):
            answer = get(self.root, "/cgi-bin/parent.sh")
            self.assertEqual(answer.status, 200, answer.raw)
            parents.append(int(answer.body.split()[1]))
        self.assertEqual(len(set(parents)), len(parents), parents)
        self.assertNotIn(listener.pid, parents)
        self.assertEqual(len(self.root.access_lines()), 12)

    def test_spares_wait_idle_without_waking(self):
        listener = self.root.start_listener()
        self.assertTrue(wait_until(lambda: len(spares_of(listener.pid)) == 3), descendants(listener.pid))
        for _ in range(5):
            self.assertEqual(get(self.root, "/a.html").body, b"hello\n")
        # Back to three, and neither they nor the listener wake while no
        # connection comes: no polling.
        self.assertTrue(wait_until(lambda: len(spares_of(listener.pid)) == 3 and
                                   len(descendants(listener.pid)) == 3), descendants(listener.pid))
        before = descendants(listener.pid)
        before_listener = process_table()[listener.pid][2]
        time.sleep(1.5)
        after = descendants(listener.pid)
        self.assertEqual(set(after), set(before))
        for pid, (state, switches) in after.items():
            self.assertEqual((state, switches), ("S", before[pid][1]), pid)
        self.assertEqual(process_table()[listener.pid][2], before_listener)

    def test_a_configuration_change_is_seen_by_the_next_connection(self):
        self.expect_log(r"quillsrv: access to .*/moved/a\.html failed for localhost, reason: file does not exist")
        listener = self.root.start_listener()
        self.assertEqual(get(self.root, "/moved/a.html").status, 404)
        self.assertTrue(wait_until(lambda: len(spares_of(listener.pid)) == 3))
        waiting = set(spares_of(listener.pid))
        with open(self.root.file("conf/srm.cnf"), "a") as f:
            f.write("Redirect /moved http://elsewhere.example/new\n")
        answer = get(self.root, "/moved/a.html")
        self.assertEqual((answer.status, answer.header("Location")), (302, "http://elsewhere.example/new/a.html"))
        # Served by a spare that was already waiting before the change.
        self.assertTrue(waiting - set(spares_of(listener.pid)))

    def test_many_connections_leave_no_zombie(self):
        listener = self.root.start_listener()
        clients = []
        for round_ in range(10):
            clients = [socket.create_connection(("127.0.0.1", self.root.port), timeout=30) for _ in range(20)]
            for client in clients:
                client.sendall(b"GET /a.html HTTP/1.0\r\n\r\n")
            for client in clients:
                self.assertEqual(Response(read_to_close(client)).body, b"hello\n")
                client.close()
        self.assertEqual(len(self.root.access_lines()), 200)

        def settled():
            below = descendants(listener.pid)
            return len(below) == 3 and all(state == "S" for state, _ in below.values())
        self.assertTrue(wait_until(settled), descendants(listener.pid))

    def test_stop_ends_every_process_it_started(self):
        listener = self.root.start_listener()
        self.assertTrue(wait_until(lambda: self.root.read("logs/httpd.pid") == f"{listener.pid}\n"))
        held = [socket.create_connection(("127.0.0.1", self.root.port)) for _ in range(2)]
        try:
            # Two busy processes (waiting for their request lines) and three
            # spares.
            self.assertTrue(wait_until(lambda: len(descendants(listener.pid)) == 5), descendants(listener.pid))
            started = set(descendants(listener.pid))
            self.assertEqual(self.root.stop_listener(), 0)
            self.assertTrue(wait_until(lambda: all_ended(started)), "a process outlived the listener")
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", self.root.port), timeout=5).close()
        finally:
            for client in held:
                client.close()
        self.assertIn("quillsrv: caught SIGTERM, shutting down", self.root.error_messages())

    def test_the_listener_trusts_no_count_or_pid_on_the_board(self):
        # The processes that write the board beside the listener run as the
        # configured user, with less right than a listener started by root:
        # whatever they write, the listener indexes only its own entries and
        # signals only processes it started. Here every word of the board is
        # overwritten, with the pid of a process of another session, and
        # with -1. The board's report flags are read as they stand.
        self.expect_log(r"fork: Unknown error -?\d+", r"unable to create new quillsrv -?\d+",
                        r"socket error: accept failed", r"quillsrv: MaxProcesses \d+ reached, connections wait")
        for word in ("victim", -1):
            with self.subTest(word=word):
                victim = subprocess.Popen(["sleep", "60"], start_new_session=True)
                try:
                    listener = self.root.start_listener()
                    self.assertTrue(wait_until(lambda: len(spares_of(listener.pid)) == 3))
                    started = set(descendants(listener.pid))
                    value = victim.pid if word == "victim" else word
                    board = board_of(listener.pid)
                    with open(board, "r+b") as f:
                        f.write(struct.pack("<i", value) * (os.fstat(f.fileno()).st_size // 4))
                    # A process that ends makes the listener look at the board.
                    os.kill(sorted(started)[0], signal.SIGKILL)
                    time.sleep(0.5)
                    self.assertIsNone(self.root.listener.poll(), "the listener ended")
                    self.assertEqual(self.root.stop_listener(), 0)
                    self.assertIsNone(victim.poll(), "the listener signalled a process it did not start")
                    self.assertTrue(wait_until(lambda: all_ended(started)), "a process outlived the listener")
                finally:
                    victim.kill()
                    victim.wait()

    def test_trace_lines(self):
        listener = self.root.start_listener(["-g"])
        for _ in range(2):
            self.assertEqual(get(self.root, "/a.html").body, b"hello\n")
        # The start-up probe and the two requests.
        self.assertTrue(wait_until(lambda: self.root.error_log().count("lastmsg") == 3), self.root.error_log())
        listener.send_signal(signal.SIGTERM)
        console = listener.communicate(timeout=10)[0]
        self.root.stop_listener()
        trace = rb"\[[A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \d{4}\] quillsrv: socket \d+ from 127\.0\.0\.1\n"
        self.assertEqual(len(re.findall(trace, console)), 3, console)
        traces = {}
        for message in self.root.error_messages():
            match = re.fullmatch(r"(\d+) (before DosWaitThread|lastmsg)", message)
            if match:
                traces.setdefault(match.group(1), []).append(match.group(2))
        self.assertEqual(len(traces), 3)
        for pid, lines in traces.items():
            self.assertEqual(lines, ["before DosWaitThread", "lastmsg"], pid)


class ConfigurationReadAhead(ServerTestCase):
    """A spare reads the configuration while it waits; its connection only
    looks whether a file of it has changed, and reads it again if so."""

    def make_root(self, **kwargs):
        return ServerRoot(httpd="SpareProcesses 2\n", srm="Redirect /moved http://one.example/new\n", **kwargs)

    def settle(self):
        """Past the time after which a reading ahead trusts a file's times."""
        time.sleep(2.2)

    def moved_to(self):
        answer = get(self.root, "/moved/a.html")
        self.assertEqual(answer.status, 302, answer.raw)
        return answer.header("Location")

    def descriptors_of_spares(self, listener):
        return sorted(len(os.listdir(f"/proc/{pid}/fd")) for pid in spares_of(listener.pid))

    def test_a_change_that_keeps_size_and_times_is_seen_by_the_next_connection(self):
        self.settle()
        listener = self.root.start_listener()
        self.assertEqual(self.moved_to(), "http://one.example/new/a.html")
        self.assertTrue(wait_until(lambda: len(spares_of(listener.pid)) == 2))
        path = self.root.file("conf/srm.cnf")
        before = os.stat(path)
        self.root.write("conf/srm.cnf", self.root.read("conf/srm.cnf").replace("one", "two"))
        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
        self.assertEqual((os.stat(path).st_size, os.stat(path).st_mtime_ns), (before.st_size, before.st_mtime_ns))
        self.assertEqual(self.moved_to(), "http://two.example/new/a.html")
        # The spares that read the change ahead serve it as well.
        self.settle()
        for _ in range(4):
            self.assertEqual(self.moved_to(), "http://two.example/new/a.html")

    def test_the_types_file_is_read_by_every_connection(self):
        self.root.write("docs/a.quill", "quill\n")
        self.settle()
        listener = self.root.start_listener()
        self.assertEqual(get(self.root, "/a.quill").header("Content-Type"), "text/html")  # the default type
        self.assertTrue(wait_until(lambda: len(spares_of(listener.pid)) == 2))
        with open(self.root.file("conf/mime.typ"), "a") as f:
            f.write("application/x-quill quill\n")
        for _ in range(3):
            self.assertEqual(get(self.root, "/a.quill").header("Content-Type"), "application/x-quill")

    def test_a_broken_configuration_is_answered_at_every_connection_and_costs_no_descriptor(self):
        self.expect_log(r"Syntax error on line 1 of access config\. file\. Unknown directive Bogus\.")
        self.settle()
        listener = self.root.start_listener()
        self.assertEqual(self.moved_to(), "http://one.example/new/a.html")
        self.assertTrue(wait_until(lambda: len(spares_of(listener.pid)) == 2))
        held = self.descriptors_of_spares(listener)
        good = self.root.read("conf/access.cnf")
        self.root.write("conf/access.cnf", "Bogus 1\n" + good)
        for _ in range(6):
            self.assertEqual(get(self.root, "/moved/a.html").status, 500)
        self.assertTrue(wait_until(lambda: len(spares_of(listener.pid)) == 2))
        self.assertEqual(self.descriptors_of_spares(listener), held)
        self.root.write("conf/access.cnf", good)
        self.assertEqual(self.moved_to(), "http://one.example/new/a.html")


class SparesAndTheCap(ServerTestCase):
    expected_log = [r"quillsrv: MaxProcesses 3 reached, connections wait"]

    def make_root(self, **kwargs):
        # More spares than the cap allows: the cap wins.
        return ServerRoot(httpd="MaxProcesses 3\nSpareProcesses 5\n", **kwargs)

    def test_spares_count_against_the_cap(self):
        self.root.write("docs/a.html", "hello\n")
        listener = self.root.start_listener()
        self.assertTrue(wait_until(lambda: len(spares_of(listener.pid)) == 3), descendants(listener.pid))
        clients = [socket.create_connection(("127.0.0.1", self.root.port), timeout=30) for _ in range(7)]
        try:
            most = [0]

            def count():
                live = [p for p, (state, _) in descendants(listener.pid).items() if state != "Z"]
                most[0] = max(most[0], len(live))
                return len(live)
            self.assertTrue(wait_until(lambda: count() == 3 and not spares_of(listener.pid)))
            self.assertFalse(wait_until(lambda: count() > 3, seconds=1))
            for client in reversed(clients):
                client.sendall(b"GET /a.html HTTP/1.0\r\n\r\n")
            for client in clients:
                self.assertEqual(Response(read_to_close(client)).body, b"hello\n")
                count()
            self.assertLessEqual(most[0], 3)
        finally:
            for client in clients:
                client.close()
        self.assertEqual(len(self.root.access_lines()), 7)
        self.assertTrue(wait_until(lambda: len(spares_of(listener.pid)) == 3), descendants(listener.pid))


class ReplacedExecutable(ServerTestCase):
    def setUp(self):
        super().setUp()
        with open(self.root.file("conf/httpd.cnf"), "a") as f:
            f.write("SpareProcesses 2\n")
        self.root.write("docs/a.html", "hello\n")
        self.copy = self.root.file("quillsrv-copy")
        shutil.copy(BIN, self.copy)

    def test_removed_executable_is_retried_once_a_second(self):
        self.expect_log(re.escape(f"quillsrv: exec of {self.copy} failed"),
                        re.escape(f"unable to create new quillsrv {errno.ENOENT}"))
        listener = self.root.start_listener(binary=self.copy)
        self.assertTrue(wait_until(lambda: len(spares_of(listener.pid)) == 2))
        os.remove(self.copy)
        # A spare that was waiting still answers (it runs the old program);
        # the spares that would follow cannot start.
        self.assertEqual(get(self.root, "/a.html").body, b"hello\n")
        self.assertTrue(wait_until(lambda: f"quillsrv: exec of {self.copy} failed" in self.root.error_messages()))
        first = time.time()
        time.sleep(3)
        failures = self.root.error_messages().count(f"quillsrv: exec of {self.copy} failed")
        self.assertLessEqual(failures, int(time.time() - first) + 2, self.root.error_messages())
        self.assertGreaterEqual(failures, 2)
        # A connection waits for a spare; back in place, the program serves it.
        client = socket.create_connection(("127.0.0.1", self.root.port), timeout=30)
        try:
            client.sendall(b"GET /a.html HTTP/1.0\r\n\r\n")
            # Put in place whole, as an installation does.
            shutil.copy(BIN, self.copy + ".new")
            os.rename(self.copy + ".new", self.copy)
            self.assertEqual(Response(read_to_close(client)).body, b"hello\n")
        finally:
            client.close()

    def test_replaced_executable_serves_the_next_connection(self):
        listener = self.root.start_listener(binary=self.copy)
        self.assertEqual(get(self.root, "/a.html").body, b"hello\n")
        self.assertTrue(wait_until(lambda: len(spares_of(listener.pid)) == 2))
        # The new program answers a connection it is handed itself and runs
        # as the real server otherwise.
        os.remove(self.copy)
        self.root.write("quillsrv-copy", f"""#!/bin/sh
for word in "$@"; do
    if [ "$previous" = "-i" ]; then
        # With the scheduling policy it was started with: 0, ordinary.
        printf 'HTTP/1.0 200 OK\\r\\n\\r\\nreplaced %s\\n' "$(sed -e 's/.*) //' /proc/self/stat | cut -d' ' -f39)" >&"$word"
        exit 0
    fi
    previous=$word
done
exec {BIN} "$@"
""", mode=0o755)
        self.assertEqual(get(self.root, "/a.html").body, b"replaced 0\n")
        self.assertTrue(wait_until(lambda: len(spares_of(listener.pid)) == 2))
        self.assertEqual(get(self.root, "/a.html").body, b"hello\n")


class SparesAndTheClientLimit(ServerTestCase):
    expected_log = [r"quillsrv: MaxProcessesPerClient 2 reached for 127\.0\.0\.1, its connections wait",
                    r"quillsrv: MaxProcessesPerClient 2 reached for 127\.0\.0\.1, a connection closed"]

    def make_root(self, **kwargs):
        return ServerRoot(httpd="SpareProcesses 3\nMaxProcessesPerClient 2\n", **kwargs)

    def connect(self, source):
        return connect_from(source, self.root.port)

    def test_a_client_at_its_limit_waits_while_others_are_served(self):
        self.root.write("docs/a.html", "page\n")
        listener = self.root.start_listener()
        self.assertTrue(wait_until(lambda: len(descendants(listener.pid)) == 3), descendants(listener.pid))

        def serving():
            spares = set(spares_of(listener.pid))
            return len([p for p, (state, _) in descendants(listener.pid).items()
                        if state != "Z" and p not in spares])
        # The start-up probe came from this client too: once an answer is in
        # and nothing serves, its process no longer counts for it.
        first = self.connect("127.0.0.1")
        first.sendall(b"GET /a.html HTTP/1.0\r\n\r\n")
        self.assertEqual(Response(read_to_close(first)).body, b"page\n")
        first.close()
        self.assertTrue(wait_until(lambda: serving() == 0))
        held = [self.connect("127.0.0.1") for _ in range(4)]
        self.assertTrue(wait_until(lambda: serving() == 2))
        self.assertFalse(wait_until(lambda: serving() > 2, seconds=0.5))
        # The other two wait in the listener (the spares that handed them
        # over may still be on their way); one more is closed at once;
        # another client is served by a spare meanwhile.
        self.assertTrue(wait_until(lambda: connections_held_by(listener.pid, self.root.port) == 2))
        extra = self.connect("127.0.0.1")
        self.assertEqual(read_to_close(extra), b"")
        extra.close()
        other = self.connect("127.0.0.2")
        other.sendall(b"GET /a.html HTTP/1.0\r\n\r\n")
        self.assertEqual(Response(read_to_close(other)).body, b"page\n")
        other.close()
        for client in reversed(held):
            client.sendall(b"GET /a.html HTTP/1.0\r\n\r\n")
        for client in held:
            self.assertEqual(Response(read_to_close(client)).body, b"page\n")
            client.close()
        self.assertEqual(len(self.root.access_lines()), 6)
        self.assertTrue(wait_until(lambda: len(descendants(listener.pid)) == 3), descendants(listener.pid))


class SparesAndTheRequestTimeout(ServerTestCase):
    expected_log = [r"timed out waiting for localhost"]

    def make_root(self, **kwargs):
        return ServerRoot(httpd="SpareProcesses 1\nRequestTimeout 2\nTimeout 30\n", **kwargs)

    def test_the_deadline_counts_from_the_connection(self):
        self.root.write("docs/a.html", "page\n")
        listener = self.root.start_listener()
        self.assertTrue(wait_until(lambda: len(spares_of(listener.pid)) == 1))
        # Longer than RequestTimeout without a connection: the spare's own
        # age does not count.
        time.sleep(2.5)
        with socket.create_connection(("127.0.0.1", self.root.port), timeout=30) as client:
            client.sendall(b"GET /a.html HTTP/1.0\r\n")
            time.sleep(1)
            client.sendall(b"\r\n")
            self.assertEqual(Response(read_to_close(client)).body, b"page\n")
        # A head that keeps coming, a byte a second, ends at the deadline.
        with socket.create_connection(("127.0.0.1", self.root.port), timeout=30) as client:
            started = time.time()
            answer = b""
            for byte in b"GET /a.html HTTP/1.0\r\nUser-agent: " + b"x" * 30:
                try:
                    client.sendall(bytes([byte]))
                except OSError:
                    break
                client.settimeout(1)
                try:
                    data = client.recv(4096)
                except socket.timeout:
                    continue
                except OSError:
                    break
                answer += data
                if not data:
                    break
            self.assertEqual(answer, b"")
            self.assertLess(time.time() - started, 20)
        self.assertTrue(wait_until(lambda: "timed out waiting for localhost" in self.root.error_messages()))


if __name__ == "__main__":
    unittest.main()
