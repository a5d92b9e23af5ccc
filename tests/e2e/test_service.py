"""Running as a service: an unprivileged user, stops that leave nothing,
configuration errors that are seen, the port's range and the access file
kept from clients."""

import grp
import os
import pwd
import re
import signal
import socket
import subprocess
import sys
import time
import unittest

import harness
from harness import BIN, CLOSED_ROOT, ServerRoot, ServerTestCase, connect_from, gone, process_children, section, wait_until

ROOT_WARNING = "quillsrv: running as root without a User: every request and script runs as root"


def run_bin(*args):
    return subprocess.run([BIN, *args], capture_output=True, timeout=30)


def script_root(httpd=""):
    """A server root with a script directory, readable by every user."""
    root = ServerRoot(httpd=httpd)
    os.chmod(root.path, 0o755)
    root.write("conf/srm.cnf", f"DocumentRoot {root.docs}\nScriptAlias /cgi-bin/ {root.path}/cgi-bin/\n")
    return root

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


# Reports who the script and its parent (the per-connection process) are,
# whether the logs can be opened, and which descriptors the script holds.
WHO_SCRIPT = """#!/bin/sh
echo "Content-type: text/plain"
echo
echo "script $(id -u) $(id -g) $(id -G)"
echo "parent $(awk '/^Uid:|^Gid:/ {printf "%s %s %s %s ", $2, $3, $4, $5}' /proc/$PPID/status)"
for log in LOGS/error.log LOGS/access.log; do
    if cat "$log" > /dev/null 2>&1; then echo "read $log"; fi
    if (: >> "$log") 2> /dev/null; then echo "opened $log"; fi
done
for fd in /proc/$$/fd/*; do echo "fd $(readlink "$fd")"; done
if cat /proc/$PPID/environ > /dev/null 2>&1; then echo "traced the parent"; fi
echo "a line from the script" >&2
"""


@unittest.skipUnless(os.geteuid() == 0, "switching users needs root")
class UserSwitch(ServerTestCase):
    expected_log = [r"a line from the script"]

    def make_root(self, **kwargs):
        return script_root()

    def check_who(self, body, user, group):
        lines = body.decode().split("\n")
        groups = sorted(os.getgrouplist(user.pw_name, group))
        self.assertEqual(lines[0], f"script {user.pw_uid} {group} " + " ".join(map(str, groups)), body)
        self.assertEqual(lines[1].split(), ["parent"] + [str(user.pw_uid)] * 4 + [str(group)] * 4, body)
        self.assertFalse([line for line in lines if line.startswith(("read ", "opened ", "traced "))], body)
        logs = os.path.realpath(self.root.file("logs"))
        self.assertFalse([line for line in lines if line.startswith("fd ") and logs in line], body)

    def test_requests_and_scripts_run_as_the_user(self):
        nobody = pwd.getpwnam("nobody")
        cases = [("nobody", None, nobody.pw_gid)]
        try:
            daemon = grp.getgrnam("daemon")
            cases.append(("nobody", "daemon", daemon.gr_gid))
        except KeyError:
            pass
        self.root.write("cgi-bin/who", WHO_SCRIPT.replace("LOGS", self.root.file("logs")), 0o755)
        for user, group, gid in cases:
            for started in ("listener", "spares", "inetd-like -i"):
                with self.subTest(user=user, group=group, started=started):
                    self.root.write("conf/httpd.cnf", f"Port {self.root.port}\nServerName localhost\n"
                                                      f"User {user}\n" + (f"Group {group}\n" if group else "") +
                                                      ("SpareProcesses 2\n" if started == "spares" else ""))
                    if started != "inetd-like -i":
                        listener = self.root.start_listener()
                        response = self.root.request("GET /cgi-bin/who HTTP/1.0\r\n\r\n")
                        if started == "spares":
                            # Nor can the user's processes look into a waiting spare.
                            self.assertTrue(wait_until(lambda: len(process_children(listener.pid)[0]) == 2))
                            for spare in process_children(listener.pid)[0]:
                                peek = subprocess.run(["cat", f"/proc/{spare}/environ"], capture_output=True,
                                                      preexec_fn=lambda: (os.setgid(gid), os.setuid(nobody.pw_uid)))
                                self.assertNotEqual(peek.returncode, 0, spare)
                        self.root.stop_listener()
                    else:
                        response = self.root.serve("GET /cgi-bin/who HTTP/1.0\r\n\r\n")
                    self.assertEqual(response.status, 200, response.raw)
                    self.check_who(response.body, nobody, gid)
                    # The script's error output still reaches the log.
                    self.assertIn("a line from the script", self.root.error_messages())
                    self.assertNotIn(ROOT_WARNING, self.root.error_messages())
                    for log in ("error.log", "access.log"):
                        self.assertEqual(os.stat(self.root.file("logs/" + log)).st_mode & 0o777, 0o640)

    def test_root_without_a_user_is_warned_about_once(self):
        for lines in ("", "User root\n"):
            with self.subTest(lines=lines):
                os.remove(self.root.file("logs/error.log")) if os.path.exists(self.root.file("logs/error.log")) else None
                self.root.write("conf/httpd.cnf", f"Port {self.root.port}\nServerName localhost\n" + lines)
                self.root.start_listener()
                self.root.request("GET / HTTP/1.0\r\n\r\n")
                self.root.stop_listener()
                self.assertEqual(self.root.error_messages().count(ROOT_WARNING), 1)

    def test_missing_user_or_group_stops_the_start(self):
        cases = [("User nosuchuser-q\n", b"quillsrv: User nosuchuser-q does not exist\n"),
                 ("User nobody\nGroup nosuchgroup-q\n", b"quillsrv: Group nosuchgroup-q does not exist\n")]
        for lines, message in cases:
            with self.subTest(lines=lines):
                self.root.write("conf/httpd.cnf", f"Port {self.root.port}\nServerName localhost\n" + lines)
                started = run_bin("-d", self.root.path)
                self.assertEqual(started.returncode, 1)
                self.assertTrue(started.stderr.endswith(message), started.stderr)
                self.assertFalse(os.path.exists(self.root.file("logs/httpd.pid")))
                checked = run_bin("-d", self.root.path, "-t")
                self.assertEqual((checked.returncode, checked.stderr), (1, message))


# An answer that reaches the client at once (no buffering by the server):
# the pids of the per-connection process, the script and the script's child.
SLEEPER = """#!/bin/sh
sleep 300 &
echo "HTTP/1.0 200 OK"
echo
echo "pids $PPID $$ $!"
exec sleep 300
"""

# The same, with one more process that has left the script's group for one
# of its own (and its parent, so that nobody waits for it): only the
# session of the request still holds it. Its pid comes once it has moved.
SLEEPER_WITH_LEAVER = SLEEPER.replace('echo "pids $PPID $$ $!"', (
    "moved=$(python3 -c 'import os, time; os.setpgid(0, 0); print(os.getpid(), flush=True); "
    "os.close(1); time.sleep(300)' &)\n"
    'echo "pids $PPID $$ $! $moved"'))


class Stops(ServerTestCase):
    """Both process models: a process per accepted connection, and spares."""

    def make_root(self, **kwargs):
        return script_root()

    def models(self):
        for spares in (0, 2):
            with self.subTest(spares=spares):
                self.root.write("conf/httpd.cnf", f"Port {self.root.port}\nServerName localhost\n"
                                                  f"SpareProcesses {spares}\n")
                yield spares

    def read_pids(self, client):
        """The pids on the line "pids ..." the sleeper script writes."""
        data = b""
        while b"\n" not in data.partition(b"pids ")[2]:
            chunk = client.recv(4096)
            self.assertTrue(chunk, data)
            data += chunk
        return [int(word) for word in data.partition(b"pids ")[2].split(b"\n")[0].split()]

    def assert_ended(self, pids):
        """Every process of `pids` ends (a loaded machine may take a while)."""
        self.assertTrue(wait_until(lambda: all(gone(pid) for pid in pids)), [pid for pid in pids if not gone(pid)])

    def start_sleeper(self):
        """Starts the script through the listener; returns its connection
        and the four pids."""
        self.root.write("cgi-bin/nph-sleeper", SLEEPER_WITH_LEAVER, 0o755)
        client = socket.create_connection(("127.0.0.1", self.root.port), timeout=20)
        client.sendall(b"GET /cgi-bin/nph-sleeper HTTP/1.0\r\n\r\n")
        pids = self.read_pids(client)
        self.assertTrue(all(not gone(pid) for pid in pids), pids)
        return client, pids

    def test_listener_stop_ends_scripts_and_their_children(self):
        for _, sig in ((model, sig) for model in self.models() for sig in (signal.SIGTERM, signal.SIGINT)):
            with self.subTest(signal=sig):
                listener = self.root.start_listener()
                client, pids = self.start_sleeper()
                listener.send_signal(sig)
                self.assertEqual(listener.wait(timeout=20), 0)
                self.root.stop_listener()
                self.assert_ended(pids)
                client.close()

    def test_a_per_connection_process_ended_by_a_signal_takes_its_scripts(self):
        self.root.write("docs/a.html", "still here\n")
        for _ in self.models():
            self.root.start_listener()
            for sig in (signal.SIGTERM, signal.SIGKILL):
                with self.subTest(signal=sig):
                    client, pids = self.start_sleeper()
                    os.kill(pids[0], sig)
                    self.assert_ended(pids)
                    client.close()
            # The listener goes on serving.
            self.assertEqual(self.root.request("GET /a.html HTTP/1.0\r\n\r\n").body, b"still here\n")
            self.root.stop_listener()

    def test_a_process_started_without_a_listener_ends_its_scripts_on_a_signal(self):
        # inetd or a socket unit: no listener looks after it, the process
        # itself ends its scripts' groups, and its keeper does when a kill
        # leaves the process no say.
        self.root.write("cgi-bin/nph-sleeper", SLEEPER, 0o755)
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGKILL):
            with self.subTest(signal=sig):
                client, server = self.root.connect_pair()
                process = self.root.spawn(server)
                client.settimeout(20)
                client.sendall(b"GET /cgi-bin/nph-sleeper HTTP/1.0\r\n\r\n")
                pids = self.read_pids(client)
                self.assertEqual(pids[0], process.pid)
                process.send_signal(sig)
                process.communicate(timeout=20)
                self.assertEqual(process.returncode, -sig)
                self.assert_ended(pids)
                client.close()

    def test_later_commands_run_when_the_keeper_has_gone(self):
        # The first command kills the keeper (the child of the server that
        # runs the server's own program) and waits until it has ended; the
        # second must still run.
        self.root.write("kill-keeper", f"""#!{sys.executable}
import os, signal, sys, time
server = int(sys.argv[1])
program = os.readlink(f"/proc/{{server}}/exe")
def state(pid):
    try:
        with open(f"/proc/{{pid}}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
for name in os.listdir("/proc"):
    fields = state(name) if name.isdigit() else None
    if fields and int(fields[1]) == server and os.readlink(f"/proc/{{name}}/exe") == program:
        os.kill(int(name), signal.SIGKILL)
        while (state(name) or ["Z"])[0] != "Z":
            time.sleep(0.01)
        print("keeper", name, "killed")
""", 0o755)
        self.root.write("conf/access.cnf", CLOSED_ROOT + section(self.root.docs, "Options Includes execCGI"))
        client, server = self.root.connect_pair()
        process = self.root.spawn(server)
        kill = self.root.file("kill-keeper")
        self.root.write("docs/two.shtml", f'<!--#exec cmd="{kill} {process.pid}" -->'
                                          '<!--#exec cmd="echo second ran" -->')
        try:
            client.settimeout(30)
            client.sendall(b"GET /two.shtml HTTP/1.0\r\n\r\n")
            raw = harness.read_to_close(client)
        finally:
            client.close()
        process.communicate(timeout=30)
        body = raw.partition(b"\r\n\r\n")[2]
        self.assertRegex(body, rb"^keeper \d+ killed\nsecond ran\n$")

    def test_a_process_that_ends_normally_leaves_what_its_script_started(self):
        self.root.write("cgi-bin/starter", "#!/bin/sh\nsleep 300 </dev/null >/dev/null 2>&1 &\n"
                                           "echo 'Content-type: text/plain'\necho\necho \"started $!\"\n", 0o755)
        response = self.root.get("/cgi-bin/starter")
        self.assertEqual(response.exit_status, 0)
        started = int(response.body.split()[1])
        try:
            # What keeps a process without a listener from leaving its
            # scripts behind when it is killed must not end them here.
            time.sleep(0.5)
            self.assertFalse(gone(started))
        finally:
            os.kill(started, signal.SIGKILL)


class ConfigurationErrorsWhileRunning(ServerTestCase):
    def test_broken_configuration_answers_500_and_is_logged(self):
        self.root.write("docs/a.html", "page\n")
        self.root.start_listener()
        srm = self.root.read("conf/srm.cnf")
        cases = [
            ("conf/srm.cnf", srm + "DocumentRot /x\n",
             f"Syntax error on line 2 of {self.root.file('conf/srm.cnf')}: Unknown keyword DocumentRot."),
            ("conf/access.cnf", "<Directory /x>\nOptions Sometimes\n</Directory>\n",
             "Syntax error on line 2 of access config. file. Unknown keyword in Options directive."),
        ]
        for relative, text, line in cases:
            with self.subTest(file=relative):
                self.expect_log(re.escape(line))
                saved = self.root.read(relative)
                self.root.write(relative, text)
                response = self.root.request("GET /a.html HTTP/1.0\r\n\r\n")
                self.assertEqual(response.status_line, "HTTP/1.0 500 Server Error")
                self.assertIn(b"The server's configuration has an error.", response.body)
                self.assertNotIn(self.root.path.encode(), response.raw)
                self.assertTrue(wait_until(lambda: line in self.root.error_messages()), self.root.error_messages())
                self.root.write(relative, saved)
                self.assertEqual(self.root.request("GET /a.html HTTP/1.0\r\n\r\n").body, b"page\n")


class ClientLimit(ServerTestCase):
    expected_log = [r"quillsrv: MaxProcessesPerClient 2 reached for 127\.0\.0\.1, its connections wait",
                    r"quillsrv: MaxProcessesPerClient 2 reached for 127\.0\.0\.1, a connection closed"]

    def connect(self, source):
        return connect_from(source, self.root.port)

    def test_a_client_at_its_limit_waits_while_others_are_served(self):
        self.root.write("docs/a.html", "page\n")
        self.root.write("conf/httpd.cnf", f"Port {self.root.port}\nServerName localhost\nMaxProcessesPerClient 2\n")
        listener = self.root.start_listener()
        # Connections are accepted in turn: once this answer is in, the
        # start-up probe's connection has been taken too, and once their
        # processes are gone the count starts from nothing.
        self.assertEqual(self.root.request("GET /a.html HTTP/1.0\r\n\r\n").body, b"page\n")
        self.assertTrue(wait_until(lambda: len(process_children(listener.pid)[0]) == 0))
        held = [self.connect("127.0.0.1") for _ in range(4)]
        self.assertTrue(wait_until(lambda: len(process_children(listener.pid)[0]) == 2))
        time.sleep(0.5)
        self.assertEqual(len(process_children(listener.pid)[0]), 2)
        # Beyond its limit of waiting connections, a client's connection is
        # closed; another client is served meanwhile.
        extra = self.connect("127.0.0.1")
        self.assertEqual(harness.read_to_close(extra), b"")
        extra.close()
        other = self.connect("127.0.0.2")
        other.sendall(b"GET /a.html HTTP/1.0\r\n\r\n")
        self.assertEqual(harness.Response(harness.read_to_close(other)).body, b"page\n")
        other.close()
        # Once its first requests are answered, the held ones are served.
        for client in reversed(held):
            client.sendall(b"GET /a.html HTTP/1.0\r\n\r\n")
        for client in held:
            self.assertEqual(harness.Response(harness.read_to_close(client)).body, b"page\n")
            client.close()
        messages = self.root.error_messages()
        self.assertIn("quillsrv: MaxProcessesPerClient 2 reached for 127.0.0.1, its connections wait", messages)
        self.assertIn("quillsrv: MaxProcessesPerClient 2 reached for 127.0.0.1, a connection closed", messages)


# Answers at once with its first line, then takes a while before it ends.
SLOW_NPH = """#!/bin/sh
echo "HTTP/1.0 200 OK"
echo
echo "serving"
sleep 4
echo "done"
"""


class ClientLimitWithSpares(ClientLimit):
    """The spares take connections themselves and hand those of a client at
    its limit to the listener."""

    def test_a_client_at_its_limit_waits_while_others_are_served(self):
        self.client_waits("")

    @unittest.skipUnless(harness.ipv6_loopback_works(), "no IPv6 loopback")
    def test_an_ipv4_client_of_a_dual_stack_socket_is_known_by_its_ipv4_address(self):
        # The spares see it as ::ffff:127.0.0.1 unless they convert it as
        # the other model does: its limit and the log lines go by 127.0.0.1.
        self.client_waits("ListenAddress ::\n")

    def client_waits(self, httpd):
        self.root.write("docs/a.html", "page\n")
        self.root.write("cgi-bin/nph-slow", SLOW_NPH, 0o755)
        self.root.write("conf/srm.cnf",
                        f"DocumentRoot {self.root.docs}\nScriptAlias /cgi-bin/ {self.root.path}/cgi-bin/\n")
        self.root.write("conf/httpd.cnf", f"Port {self.root.port}\nServerName localhost\nMaxProcessesPerClient 2\n"
                                          "SpareProcesses 2\n" + httpd)
        self.root.start_listener()
        busy = []
        for _ in range(2):
            client = self.connect("127.0.0.1")
            client.sendall(b"GET /cgi-bin/nph-slow HTTP/1.0\r\n\r\n")
            data = b""
            while b"serving" not in data:
                chunk = client.recv(4096)
                self.assertTrue(chunk, data)
                data += chunk
            busy.append(client)
        waiting = self.connect("127.0.0.1")
        waiting.sendall(b"GET /a.html HTTP/1.0\r\n\r\n")
        self.assertTrue(wait_until(lambda: "quillsrv: MaxProcessesPerClient 2 reached for 127.0.0.1, its connections "
                                           "wait" in self.root.error_messages()), self.root.error_messages())
        waiting.settimeout(1)
        self.assertRaises(socket.timeout, waiting.recv, 4096)
        other = self.connect("127.0.0.2")
        other.sendall(b"GET /a.html HTTP/1.0\r\n\r\n")
        self.assertEqual(harness.Response(harness.read_to_close(other)).body, b"page\n")
        other.close()
        for client in busy:
            self.assertTrue(harness.read_to_close(client).endswith(b"done\n"))
            client.close()
        waiting.settimeout(20)
        self.assertEqual(harness.Response(harness.read_to_close(waiting)).body, b"page\n")
        waiting.close()


class RequestTimeout(ServerTestCase):
    expected_log = [r"timed out waiting for localhost"]

    def drip(self, request, extra=""):
        """Sends `request` one byte a second to a per-connection process with
        RequestTimeout 2 and a per-read Timeout of 30; returns what came
        back, the seconds it took and the exit status."""
        self.root.write("conf/httpd.cnf", f"Port {self.root.port}\nServerName localhost\nTimeout 30\n"
                                          f"RequestTimeout 2\n" + extra)
        client, server = self.root.connect_pair()
        process = self.root.spawn(server)
        started = time.time()
        client.settimeout(1)
        answer = b""
        for byte in request:
            try:
                client.sendall(bytes([byte]))
                data = client.recv(4096)
                answer += data
                if not data:
                    break
            except socket.timeout:
                continue
            except OSError:
                break
        process.communicate(timeout=30)
        client.close()
        return answer, time.time() - started, process.returncode

    def test_a_slowly_sent_head_ends_at_the_deadline(self):
        # Each byte comes well within Timeout; the whole head does not come
        # within RequestTimeout.
        head = b"GET / HTTP/1.0\r\nUser-agent: " + b"x" * 40 + b"\r\n\r\n"
        answer, took, status = self.drip(head)
        self.assertEqual((answer, status), (b"", 0))
        self.assertLess(took, 20)
        self.assertEqual(self.root.error_messages(), ["timed out waiting for localhost"])
        self.assertEqual(self.root.access_log(), "")

    def test_the_body_keeps_the_per_read_timeout(self):
        # The head arrives at once; the body may take longer than
        # RequestTimeout, a byte at a time.
        self.root.write("cgi-bin/echo", "#!/bin/sh\necho 'Content-type: text/plain'\necho\nhead -c 4\n", 0o755)
        srm = f"DocumentRoot {self.root.docs}\nScriptAlias /cgi-bin/ {self.root.path}/cgi-bin/\n"
        self.root.write("conf/srm.cnf", srm)
        self.root.write("conf/httpd.cnf", f"Port {self.root.port}\nServerName localhost\nTimeout 30\n"
                                          f"RequestTimeout 1\n")
        client, server = self.root.connect_pair()
        process = self.root.spawn(server)
        client.sendall(b"POST /cgi-bin/echo HTTP/1.0\r\nContent-length: 4\r\n\r\n")
        for byte in b"abcd":
            time.sleep(0.8)
            client.sendall(bytes([byte]))
        client.settimeout(30)
        answer = harness.read_to_close(client)
        client.close()
        process.communicate(timeout=30)
        self.assertTrue(answer.startswith(b"HTTP/1.0 200 OK"), answer)
        self.assertTrue(answer.endswith(b"\n\r\nabcd") or answer.endswith(b"\n\nabcd"), answer)
        self.assertNotIn("timed out waiting for localhost", self.root.error_messages())


if __name__ == "__main__":
    unittest.main()
