"""What an operator needs around the server: the configuration check, the
process cap, log reopening, the listen address and IPv6, reverse lookups and
trusted proxies."""

import os
import signal
import socket
import subprocess
import unittest

from harness import (BIN, Response, ServerRoot, ServerTestCase, ipv6_loopback_works, process_children, read_to_close,
                     wait_until)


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
                    self.assertEqual(root.error_log(), "")
                    # Exactly what a per-connection process prints.
                    client, server = root.connect_pair()
                    process = root.spawn(server)
                    client.close()
                    _, start_up = process.communicate(timeout=30)
                    self.assertEqual(check.stderr, start_up)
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


ADDRESS_SCRIPT = """#!/bin/sh
echo Content-type: text/plain
echo
echo "$REMOTE_ADDR|$REMOTE_HOST|$HTTP_X_FORWARDED_FOR"
"""


def with_address_script(root):
    """Serves /cgi-bin/who, which prints REMOTE_ADDR|REMOTE_HOST|HTTP_X_FORWARDED_FOR."""
    root.write("cgi-bin/who", ADDRESS_SCRIPT, mode=0o755)
    root.write("conf/srm.cnf", root.read("conf/srm.cnf") + f"ScriptAlias /cgi-bin/ {root.path}/cgi-bin/\n")


@unittest.skipUnless(ipv6_loopback_works(), "no IPv6 loopback")
class ListenAddresses(ServerTestCase):
    expected_log = [r"quillsrv: access to .*/docs/v6/b\.html failed for 127\.0\.0\.1, "
                    r"reason: client denied by server configuration"]

    def test_ipv6_client_end_to_end(self):
        self.root.write("conf/httpd.cnf", self.root.read("conf/httpd.cnf") + "ListenAddress ::1\nReverseLookups Off\n")
        self.root.write("docs/a.html", "hello\n")
        self.root.write("docs/v6/b.html", "six\n")
        self.root.write("conf/access.cnf", f"<Directory {self.root.docs}/v6>\n<Limit GET>\norder deny,allow\n"
                                           "deny from all\nallow from ::1\n</Limit>\n</Directory>\n")
        with_address_script(self.root)
        self.root.host = "::1"
        self.root.start_listener()
        self.assertEqual(self.root.request("GET /a.html HTTP/1.0\r\n\r\n").body, b"hello\n")
        self.assertEqual(self.root.request("GET /v6/b.html HTTP/1.0\r\n\r\n").body, b"six\n")
        self.assertEqual(self.root.request("GET /cgi-bin/who HTTP/1.0\r\n\r\n").body, b"::1|::1|\n")
        self.assertTrue(wait_until(lambda: len(self.root.access_lines()) == 3))
        for line in self.root.access_lines():
            self.assertTrue(line.startswith("::1 - - ["), line)
        # Only IPv6 is listened on.
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", self.root.port), timeout=5).close()

    def test_dual_stack(self):
        self.root.write("conf/httpd.cnf", self.root.read("conf/httpd.cnf") + "ListenAddress ::\nReverseLookups Off\n")
        self.root.write("docs/v6/b.html", "six\n")
        self.root.write("conf/access.cnf", f"<Directory {self.root.docs}/v6>\n<Limit GET>\norder deny,allow\n"
                                           "deny from all\nallow from ::1\n</Limit>\n</Directory>\n")
        with_address_script(self.root)
        self.root.start_listener()
        # An IPv4 client keeps its dotted address; the IPv6 rule does not admit it.
        self.assertEqual(self.root.request("GET /cgi-bin/who HTTP/1.0\r\n\r\n").body, b"127.0.0.1|127.0.0.1|\n")
        self.assertEqual(self.root.request("GET /v6/b.html HTTP/1.0\r\n\r\n").status, 403)
        self.root.host = "::1"
        self.assertEqual(self.root.request("GET /cgi-bin/who HTTP/1.0\r\n\r\n").body, b"::1|::1|\n")
        self.assertEqual(self.root.request("GET /v6/b.html HTTP/1.0\r\n\r\n").body, b"six\n")

    def test_bound_address_only(self):
        self.root.write("conf/httpd.cnf", self.root.read("conf/httpd.cnf") + "ListenAddress 127.0.0.1\n")
        self.root.write("docs/a.html", "hello\n")
        self.root.start_listener()
        self.assertEqual(self.root.request("GET /a.html HTTP/1.0\r\n\r\n").body, b"hello\n")
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.2", self.root.port), timeout=5).close()

    def test_bad_addresses(self):
        path = self.root.file("conf/httpd.cnf").encode()
        for address in ("1.2.3", "localhost", "[::1]", "::1::2"):
            with self.subTest(address=address):
                self.root.write("conf/httpd.cnf", f"Port {self.root.port}\nServerName localhost\nListenAddress {address}\n")
                result = subprocess.run([BIN, "-d", self.root.path], capture_output=True, timeout=30)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, b"Syntax error on line 3 of " + path + b":\nListenAddress " +
                                 address.encode() + b" is not an IPv4 or IPv6 address, * or ::.\n")
        # An address of no local interface parses but cannot be bound.
        self.root.write("conf/httpd.cnf", f"Port {self.root.port}\nServerName localhost\nListenAddress 192.0.2.1\n")
        self.assertEqual(run_bin("-d", self.root.path, "-t").returncode, 0)
        result = subprocess.run([BIN, "-d", self.root.path], capture_output=True, timeout=30)
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.endswith(f"quillsrv: could not bind to port {self.root.port} on 192.0.2.1\n"
                                               f"bind: Cannot assign requested address\n".encode()), result.stderr)


def loopback_name(root):
    """The name the server finds for 127.0.0.1 with reverse lookups, or None."""
    with_address_script(root)
    body = root.get("/cgi-bin/who").body.decode()
    host = body.split("|")[1]
    return None if host == "127.0.0.1" else host


class ReverseLookups(ServerTestCase):
    expected_log = [r"quillsrv: access to .* failed for 127\.0\.0\.1, reason: client denied by server configuration"]

    def test_off_puts_the_address_everywhere(self):
        self.root.write("conf/httpd.cnf", self.root.read("conf/httpd.cnf") + "ReverseLookups Off\n")
        with_address_script(self.root)
        self.assertEqual(self.root.get("/cgi-bin/who").body, b"127.0.0.1|127.0.0.1|\n")
        self.assertTrue(self.root.access_lines()[-1].startswith("127.0.0.1 - - ["))

    def test_a_host_rule_still_looks_the_name_up(self):
        name = loopback_name(self.root)
        if name is None:
            self.skipTest("loopback has no name here")
        self.root.write("conf/httpd.cnf", self.root.read("conf/httpd.cnf") + "ReverseLookups off\n")
        self.root.write("docs/named/a.html", "named\n")
        self.root.write("docs/other/a.html", "other\n")
        self.root.write("conf/access.cnf",
                        f"<Directory {self.root.docs}/named>\n<Limit GET>\norder deny,allow\ndeny from all\n"
                        f"allow from {name}\n</Limit>\n</Directory>\n"
                        f"<Directory {self.root.docs}/other>\n<Limit GET>\norder deny,allow\ndeny from all\n"
                        "allow from elsewhere.invalid\n</Limit>\n</Directory>\n")
        self.assertEqual(self.root.get("/named/a.html").body, b"named\n")
        self.assertEqual(self.root.get("/other/a.html").status, 403)
        # The log keeps the address although the rule used the name.
        self.assertTrue(self.root.access_lines()[-2].startswith("127.0.0.1 - - ["), self.root.access_lines())

    def test_bad_value(self):
        self.root.write("conf/httpd.cnf", self.root.read("conf/httpd.cnf") + "ReverseLookups sometimes\n")
        result = run_bin("-d", self.root.path, "-t")
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.endswith(b":\nReverseLookups must be On or Off.\n"), result.stderr)


class TrustedProxies(ServerTestCase):
    expected_log = [r"quillsrv: access to .*/docs/inside/a\.html failed for 10\.9\.8\.7, "
                    r"reason: client denied by server configuration"]

    def setUp(self):
        super().setUp()
        self.root.write("docs/inside/a.html", "inside\n")
        self.root.write("conf/access.cnf", f"<Directory {self.root.docs}/inside>\n<Limit GET>\norder deny,allow\n"
                                           "deny from 10.9\n</Limit>\n</Directory>\n")
        with_address_script(self.root)

    def trust(self, *addresses):
        self.root.write("conf/httpd.cnf", self.root.read("conf/httpd.cnf") + "ReverseLookups Off\n" +
                        "".join(f"TrustedProxy {a}\n" for a in addresses))

    def test_forwarded_address_decides(self):
        self.trust("192.0.2.7 ::1", "127.0.0.1")
        denied = self.root.get("/inside/a.html", "X-Forwarded-For: 192.0.2.1, 10.9.8.7\r\n")
        self.assertEqual(denied.status, 403)
        self.assertTrue(self.root.access_lines()[-1].startswith("10.9.8.7 - - ["))
        # Only the last address counts: the ones before it came from the client.
        allowed = self.root.get("/inside/a.html", "X-Forwarded-For: 10.9.8.7\r\nX-Forwarded-For: 2001:db8::5\r\n")
        self.assertEqual(allowed.body, b"inside\n")
        self.assertTrue(self.root.access_lines()[-1].startswith("2001:db8::5 - - ["))
        self.assertEqual(self.root.get("/cgi-bin/who", "X-Forwarded-For: 198.51.100.3 \r\n").body,
                         b"198.51.100.3|198.51.100.3|198.51.100.3 \n")
        # A header without an address leaves the proxy as the client.
        self.assertEqual(self.root.get("/cgi-bin/who", "X-Forwarded-For: unknown\r\n").body,
                         b"127.0.0.1|127.0.0.1|unknown\n")

    def test_identity_is_asked_only_of_the_proxy_as_client(self):
        self.trust("127.0.0.1")
        self.root.write("conf/httpd.cnf", self.root.read("conf/httpd.cnf") + "IdentityCheck on\n")
        self.root.write("cgi-bin/ident", "#!/bin/sh\necho\necho \"${REMOTE_IDENT-unset}\"\n", mode=0o755)
        cases = [
            # X-Forwarded-For, log line start, REMOTE_IDENT
            ("X-Forwarded-For: 10.9.8.7\r\n", "10.9.8.7 - - [", b"unset\n"),
            # No address forwarded: the proxy is the client and is asked (no
            # identification service answers on loopback).
            ("X-Forwarded-For: unknown\r\n", "127.0.0.1 unknown - [", b"unknown\n"),
            ("", "127.0.0.1 unknown - [", b"unknown\n"),
        ]
        for header, logged, ident in cases:
            with self.subTest(header=header):
                self.assertEqual(self.root.get("/cgi-bin/ident", header).body, ident)
                self.assertTrue(self.root.access_lines()[-1].startswith(logged), self.root.access_lines()[-1])

    def test_untrusted_peer_is_ignored(self):
        self.trust("127.0.0.9")
        self.assertEqual(self.root.get("/inside/a.html", "X-Forwarded-For: 10.9.8.7\r\n").body, b"inside\n")
        self.assertEqual(self.root.get("/cgi-bin/who", "X-Forwarded-For: 10.9.8.7\r\n").body,
                         b"127.0.0.1|127.0.0.1|10.9.8.7\n")

    def test_bad_proxy_address(self):
        self.trust("127.0.0.1 proxy.example.org")
        result = run_bin("-d", self.root.path, "-t")
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.endswith(b":\nTrustedProxy proxy.example.org is not an IPv4 or IPv6 address.\n"),
                        result.stderr)


if __name__ == "__main__":
    unittest.main()
