"""Helpers for end-to-end tests: a throw-away server root, the real binary,
raw HTTP over loopback.

Two ways to run the server:
- `root.serve(request)` hands one accepted socket to a per-connection
  process (`quillsrv -d ROOT -i N`), sends the raw request and returns what
  came back, the process's exit status included. No port is ever raced.
- `root.start_listener()` runs the standalone listener on a free port.

Set QUILLSRV_TEST_LEAVE=1 to keep the server roots for inspection.
"""

import base64
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.environ.get("QUILLSRV_BIN") or os.path.join(HERE, "..", "..", "build", "quillsrv")

MIME_TYPES = """\
# a small types file for tests
text/html html htm
text/plain txt
text/css css
image/gif gif
image/png png
image/jpeg jpeg jpg jpe
application/octet-stream bin
application/x-httpd-cgi cgi
text/x-server-parsed-html shtml
"""

# Error-log lines every test may leave behind.
BENIGN_LOG = [
    r"\d+ before DosWaitThread",
    r"\d+ lastmsg",
    r"quillsrv: caught SIGTERM, shutting down",
    # A listener started as root (as the tests often are) without a User.
    r"quillsrv: running as root without a User: every request and script runs as root",
]


PASSWD_TOOL = os.path.join(os.path.dirname(BIN), "quillsrv-passwd")

# An access configuration that closes the file system to access files
# first, so that no test depends on a file above its own server root.
CLOSED_ROOT = "<Directory />\nOptions None\nAllowOverride None\n</Directory>\n"


def section(directory, body):
    return f"<Directory {directory}>\n{body}\n</Directory>\n"


def limit(methods, body):
    return f"<Limit {methods}>\n{body}\n</Limit>"


def credentials(text):
    return "Authorization: Basic " + base64.b64encode(text.encode()).decode() + "\r\n"


def hashed_line(name, password, method="bcrypt", cost=None):
    """A user-file line made by the quillsrv-passwd tool."""
    command = [PASSWD_TOOL, "-m", method] + (["-c", str(cost)] if cost else []) + ["-n", name]
    done = subprocess.run(command, input=password + "\n", capture_output=True, text=True, timeout=30, check=True)
    return done.stdout.strip()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Response:
    """A raw answer split into its parts (when it has a header block)."""

    def __init__(self, raw, exit_status=None):
        self.raw = raw
        self.exit_status = exit_status
        self.status_line = None
        self.status = None
        self.headers = []
        self.body = raw
        if raw.startswith(b"HTTP/"):
            # The server ends header lines with CR LF; an nph- script may
            # end its own with LF alone.
            end = re.search(rb"\r?\n\r?\n", raw)
            head, body = (raw[:end.start()], raw[end.end():]) if end else (raw, b"")
            lines = [line.rstrip(b"\r") for line in head.split(b"\n")]
            self.status_line = lines[0].decode("latin-1")
            self.status = int(self.status_line.split()[1])
            self.headers = [tuple(x.strip() for x in line.decode("latin-1").split(":", 1)) for line in lines[1:]]
            self.body = body

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def header_names(self):
        return [key for key, _ in self.headers]


class ServerRoot:
    """A server root in a temporary directory, written from texts."""

    def __init__(self, httpd="", srm="", access="", mime=MIME_TYPES, timeout=30, port=None):
        self.path = tempfile.mkdtemp(prefix="quillsrv-e2e-")
        self.docs = os.path.join(self.path, "docs")
        self.port = port or free_port()
        # A port picked here may be taken by another test before the
        # listener binds it; the listener then starts on another one.
        self.port_picked = port is None
        # The address the listener tests connect to.
        self.host = "127.0.0.1"
        self.listener = None
        os.makedirs(self.docs)
        os.makedirs(os.path.join(self.path, "logs"))
        self.write("conf/httpd.cnf", f"Port {self.port}\nServerName localhost\nTimeout {timeout}\n" + httpd)
        self.write("conf/srm.cnf", f"DocumentRoot {self.docs}\n" + srm)
        self.write("conf/access.cnf", access)
        self.write("conf/mime.typ", mime)

    # -- files --------------------------------------------------------------

    def file(self, relative):
        return os.path.join(self.path, relative)

    def write(self, relative, content, mode=None):
        target = self.file(relative)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        data = content.encode() if isinstance(content, str) else content
        with open(target, "wb") as f:
            f.write(data)
        if mode is not None:
            os.chmod(target, mode)
        return target

    def read(self, relative):
        path = self.file(relative)
        if not os.path.exists(path):
            return ""
        with open(path, "rb") as f:
            return f.read().decode("latin-1")

    def error_log(self):
        return self.read("logs/error.log")

    def access_log(self):
        return self.read("logs/access.log")

    def access_lines(self):
        return [line for line in self.access_log().split("\n") if line]

    def error_messages(self):
        """The error-log lines without their time stamps."""
        out = []
        for line in self.error_log().split("\n"):
            if line:
                out.append(re.sub(r"^\[[A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \d{4}\] ", "", line))
        return out

    # -- one connection -----------------------------------------------------

    def connect_pair(self):
        """A connected client socket and the server's accepted end."""
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            client = socket.create_connection(listener.getsockname())
            server, _ = listener.accept()
        return client, server

    def spawn(self, server_socket, extra_args=(), env=None):
        fd = server_socket.fileno()
        process = subprocess.Popen(
            [BIN, "-d", self.path, "-i", str(fd), *extra_args],
            pass_fds=[fd], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=True, env=env)
        server_socket.close()
        return process

    def serve(self, request, extra_args=(), timeout=30, shut_write=False, env=None):
        """Serves one raw request; returns the Response with exit_status."""
        client, server = self.connect_pair()
        process = self.spawn(server, extra_args, env)
        try:
            client.settimeout(timeout)
            if request:
                client.sendall(request if isinstance(request, bytes) else request.encode("latin-1"))
            if shut_write:
                client.shutdown(socket.SHUT_WR)
            raw = read_to_close(client)
        finally:
            client.close()
        out, err = process.communicate(timeout=timeout)
        response = Response(raw, process.returncode)
        response.stdout, response.stderr = out, err
        return response

    def get(self, path, headers="", method="GET", **kwargs):
        return self.serve(f"{method} {path} HTTP/1.0\r\n{headers}\r\n", **kwargs)

    # -- the listener -------------------------------------------------------

    def start_listener(self, extra_args=(), binary=None, preexec_fn=None):
        """Starts the listener (from `binary` instead of BIN when given;
        `preexec_fn` runs in the child before the exec, to set limits)."""
        for _ in range(5):
            started = self._start_listener_once(extra_args, binary, preexec_fn)
            if started is not None:
                return started
            # The free port was taken meanwhile (by another test's server or
            # a client's own end of a connection): the configuration gets a
            # new one.
            new_port = free_port()
            text = re.sub(rf"(?m)^Port {self.port}$", f"Port {new_port}", self.read("conf/httpd.cnf"))
            self.write("conf/httpd.cnf", text)
            self.port = new_port
        raise AssertionError("listener found no free port")

    def _start_listener_once(self, extra_args, binary, preexec_fn):
        """The started listener, or None when its port was in use."""
        self.listener = subprocess.Popen(
            [binary or BIN, "-d", self.path, *extra_args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=True, preexec_fn=preexec_fn)
        deadline = time.time() + 10
        while time.time() < deadline:
            if self.listener.poll() is not None:
                error = self.listener.stderr.read().decode()
                self.listener.stdout.close()
                self.listener.stderr.close()
                self.listener = None
                if self.port_picked and error.startswith(f"quillsrv: could not bind to port {self.port}\n"
                                                         "bind: Address already in use"):
                    return None
                raise AssertionError("listener exited: " + error)
            try:
                socket.create_connection((self.host, self.port), timeout=1).close()
                # Another test's server may answer on the port just as well.
                if listens_on(self.listener.pid, self.port):
                    return self.listener
            except OSError:
                pass
            time.sleep(0.02)
        raise AssertionError("listener did not start")

    def request(self, raw, timeout=30):
        """Sends a raw request to the listener and reads the answer."""
        with socket.create_connection((self.host, self.port), timeout=timeout) as client:
            client.sendall(raw if isinstance(raw, bytes) else raw.encode("latin-1"))
            return Response(read_to_close(client))

    def stop_listener(self):
        if self.listener is None:
            return None
        if self.listener.poll() is None:
            self.listener.send_signal(signal.SIGTERM)
        try:
            self.listener.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.listener.kill()
            self.listener.wait()
        self.listener.stdout.close()
        self.listener.stderr.close()
        status = self.listener.returncode
        self.listener = None
        return status

    def cleanup(self):
        self.stop_listener()
        if os.environ.get("QUILLSRV_TEST_LEAVE") != "1":
            shutil.rmtree(self.path, ignore_errors=True)


def tcp_sockets(port, state):
    """The TCP sockets on local `port` in `state` ("0A" listening, "01"
    established), as /proc/net names them."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == state:
                found.append("socket:[%s]" % fields[9])
    return found


def listens_on(pid, port):
    """True when process `pid` holds a socket listening on `port`."""
    listening = set(tcp_sockets(port, "0A"))
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}") in listening:
                    return True
            except OSError:
                continue
    except OSError:
        pass
    return False


def read_to_close(sock):
    chunks = []
    while True:
        try:
            data = sock.recv(65536)
        except ConnectionResetError:
            break
        if not data:
            break
        chunks.append(data)
    return b"".join(chunks)


def ipv6_loopback_works():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def connect_from(source, port, timeout=20):
    """A connection to the server on `port` from loopback address `source`
    (127.0.0.2 and so on are other clients)."""
    client = socket.socket()
    client.settimeout(timeout)
    client.bind((source, 0))
    client.connect(("127.0.0.1", port))
    return client


def wait_until(condition, seconds=10):
    """True as soon as `condition()` holds, False if it still fails after
    `seconds` (a loaded machine may take a while to schedule processes)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


def process_stats():
    """(pid, the fields of /proc/PID/stat after the command name) of every
    process; the first field is the state letter, the second the parent."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        yield int(entry), fields


def process_children(pid):
    """The pids of the live (non-zombie) and zombie children of `pid`."""
    live, zombies = [], []
    for child, fields in process_stats():
        if int(fields[1]) == pid:
            (zombies if fields[0] == "Z" else live).append(child)
    return live, zombies


def process_state(pid):
    """The state letter of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def gone(pid):
    """True when the process has ended (a zombie counts as ended)."""
    return process_state(pid) in (None, "Z", "X")


class ServerTestCase(unittest.TestCase):
    """Gives each test a fresh server root (self.root) and checks afterwards
    that the error log holds only lines the test expected."""

    # Patterns (regular expressions) of error-log lines a test class expects.
    expected_log = []

    def make_root(self, **kwargs):
        return ServerRoot(**kwargs)

    def setUp(self):
        self.root = self.make_root()
        self.allowed_log = list(BENIGN_LOG) + list(self.expected_log)

    def expect_log(self, *patterns):
        self.allowed_log.extend(patterns)

    def tearDown(self):
        self.root.stop_listener()
        unexpected = [m for m in self.root.error_messages()
                      if not any(re.fullmatch(p, m) for p in self.allowed_log)]
        self.root.cleanup()
        self.assertEqual(unexpected, [], "unexpected error-log lines")
