"""What an operator needs around the server: the configuration check, the
process cap and log reopening."""

import os
import signal
import socket
import subprocess
import unittest

from harness import BIN, Response, ServerRoot, ServerTestCase, read_to_close
from test_server import process_children, wait_until


def run_bin(*args):
    return subprocess.run([BIN, *args], capture_output=True, timeout=30)


class ConfigurationCheck(unittest.TestCase):
    def setUp(self):
        self.root = ServerRoot()

    def tearDown(self):
        self.root.cleanup()

    def test_good_root(self):
        result = run_bin("-d", self.root.path, "-t")
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, b"quillsrv: configuration OK\n", b""))
        # No log line, no pid file: nothing was started.
        self.assertEqual(self.root.error_log(), "")
        self.assertFalse(os.path.exists(self.root.file("logs/httpd.pid")))

    def test_other_configuration_file(self):
        self.root.write("conf/other.cnf", self.root.read("conf/httpd.cnf"))
        os.remove(self.root.file("conf/httpd.cnf"))
        result = run_bin("-t", "-d", self.root.path, "-f", "conf/other.cnf")
        self.assertEqual((result.returncode, result.stdout), (0, b"quillsrv: configuration OK\n"))

    def test_an_error_in_each_file_is_reported_as_start_up_reports_it(self):
        cases = [
            ("conf/httpd.cnf", "Frobnicate on\n", b"Unknown keyword Frobnicate."),
            ("conf/mime.typ", None, b"could not open mime types file"),
            ("conf/srm.cnf", "DocumentRot /x\n", b"Unknown keyword DocumentRot."),
            ("conf/access.cnf", "<Directory /x>\nOptions Sometimes\n</Directory>\n", b"Options"),
            # Read past by the server, but still a fault of the file.
            ("conf/httpd.cnf", "IdentityCheck maybe\n", b"IdentityCheck must be on or off."),
        ]
        for relative, addition, message in cases:
            with self.subTest(file=relative, addition=addition):
                root = ServerRoot()
                try:
                    if addition is None:
                        os.remove(root.file(relative))
                    else:
                        root.write(relative, root.read(relative) + addition)
                    check = run_bin("-d", root.path, "-t")
                    self.assertEqual(check.returncode, 1)
                    self.assertEqual(check.stdout, b"")
                    self.assertIn(message, check.stderr)
                    # Exactly what a per-connection process prints.
                    client, server = root.connect_pair()
                    process = root.spawn(server)
                    client.close()
                    _, start_up = process.communicate(timeout=30)
                    self.assertEqual(check.stderr, start_up)
                    self.assertEqual(root.error_log(), "")
                finally:
                    root.cleanup()

    def test_log_that_cannot_be_opened(self):
        self.root.write("conf/httpd.cnf", self.root.read("conf/httpd.cnf") + "ErrorLog /nonexistent-dir/e.log\n")
        result = run_bin("-d", self.root.path, "-t")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr,
                         b"quillsrv: could not open error log file /nonexistent-dir/e.log.\n"
                         b"fopen: No such file or directory\n")

    def test_check_binds_no_port(self):
        # The configured port is taken: the check does not notice.
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", self.root.port))
            taken.listen(1)
            self.assertEqual(run_bin("-d", self.root.path, "-t").returncode, 0)


class ProcessCap(ServerTestCase):
    expected_log = [r"quillsrv: MaxProcesses 3 reached, connections wait"]

    def make_root(self, **kwargs):
        return ServerRoot(httpd="MaxProcesses 3\n", **kwargs)

    def test_held_connections_beyond_the_cap_wait_and_are_answered(self):
        self.root.write("docs/a.html", "hello\n")
        listener = self.root.start_listener()
        clients = [socket.create_connection(("127.0.0.1", self.root.port), timeout=30) for _ in range(8)]
        try:
            # Three processes hold three connections; the other five wait
            # unanswered in the backlog.
            most = [0]

            def three_running():
                live = len(process_children(listener.pid)[0])
                most[0] = max(most[0], live)
                return live == 3
            self.assertTrue(wait_until(three_running))
            self.assertTrue(wait_until(
                lambda: "quillsrv: MaxProcesses 3 reached, connections wait" in self.root.error_messages()))
            self.assertFalse(wait_until(lambda: len(process_children(listener.pid)[0]) > 3, seconds=1))
            # Released in turn, every connection is answered.
            for client in reversed(clients):
                client.sendall(b"GET /a.html HTTP/1.0\r\n\r\n")
            for client in clients:
                self.assertEqual(Response(read_to_close(client)).body, b"hello\n")
                live = len(process_children(listener.pid)[0])
                most[0] = max(most[0], live)
            self.assertLessEqual(most[0], 3)
        finally:
            for client in clients:
                client.close()
        self.assertEqual(len(self.root.access_lines()), 8)
        self.assertEqual(self.root.error_messages().count("quillsrv: MaxProcesses 3 reached, connections wait"), 1)

    def test_cap_outside_its_range(self):
        for value in ("0", "-4", "many", "12x"):
            with self.subTest(value=value):
                root = ServerRoot(httpd=f"MaxProcesses {value}\n")
                try:
                    result = run_bin("-d", root.path, "-t")
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(result.stderr, b"Syntax error on line 4 of " +
                                     root.file("conf/httpd.cnf").encode() +
                                     b":\nMaxProcesses takes a number from 1 to 1000000.\n")
                finally:
                    root.cleanup()


class LogReopening(ServerTestCase):
    expected_log = [r"quillsrv: caught SIGHUP, logs reopened"]

    def test_renamed_logs_and_sighup(self):
        self.root.write("docs/a.html", "hello\n")
        listener = self.root.start_listener()
        self.assertEqual(self.root.request("GET /a.html HTTP/1.0\r\n\r\n").body, b"hello\n")
        self.assertTrue(wait_until(lambda: len(self.root.access_lines()) == 1))
        for name in ("error.log", "access.log"):
            os.rename(self.root.file("logs/" + name), self.root.file("logs/" + name + ".1"))
        listener.send_signal(signal.SIGHUP)
        self.assertTrue(wait_until(lambda: "quillsrv: caught SIGHUP, logs reopened" in self.root.error_messages()))
        self.assertEqual(self.root.request("GET /a.html?again HTTP/1.0\r\n\r\n").body, b"hello\n")
        self.assertTrue(wait_until(lambda: len(self.root.access_lines()) == 1))
        self.assertIn('"GET /a.html?again HTTP/1.0" 200 6', self.root.access_lines()[0])
        self.assertNotIn("again", self.root.read("logs/access.log.1"))
        # The listener's own lines go to the new error log as well.
        self.assertEqual(self.root.stop_listener(), 0)
        self.assertIn("quillsrv: caught SIGTERM, shutting down", self.root.error_messages())
        self.assertNotIn("SIG", self.root.read("logs/error.log.1"))


if __name__ == "__main__":
    unittest.main()
