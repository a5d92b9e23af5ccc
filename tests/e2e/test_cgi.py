"""CGI scripts, old-style scripts and the methods POST, PUT and DELETE,
run by the real binary on one connection each."""

import hashlib
import os
import re
import signal
import socket
import subprocess
import time
import unittest

import harness
from harness import ServerRoot, ServerTestCase, gone, wait_until

DATE = re.compile(rb"Date: [A-Z][a-z]+day, \d\d-[A-Z][a-z]{2}-\d\d \d\d:\d\d:\d\d GMT\r\n")
STANDARD = b"Date: D\r\nServer: QUILLSRV 1.04\r\nMIME-version: 1.0\r\n"

# Prints the script's whole environment as it was started (not as the
# interpreter may have changed it), its arguments and its directory.
ENV_SCRIPT = """#!/bin/sh
echo 'Content-type: text/plain'
echo
tr '\\0' '\\n' < /proc/$$/environ
echo "argc=$#"
for a in "$@"; do echo "arg=[$a]"; done
echo "cwd=$(pwd)"
"""

# Lists the descriptors above 2 that the interpreter did not open itself.
FD_SCRIPT = """#!/usr/bin/python3
import os
found = []
for fd in range(3, 1024):
    try:
        os.fstat(fd)
        found.append(fd)
    except OSError:
        pass
print("Content-type: text/plain")
print()
print("open:", found)
"""


def normalised(raw):
    return DATE.sub(b"Date: D\r\n", raw)


def environment_of(body):
    """The NAME=value lines a script printed before its argc line, in order."""
    lines = body.decode("latin-1").split("\n")
    return [line for line in lines[: lines.index(next(x for x in lines if x.startswith("argc=")))]]


def names(environment):
    return [entry.split("=", 1)[0] for entry in environment]


class CgiTestCase(ServerTestCase):
    timeout = 30

    def make_root(self, **kwargs):
        root = ServerRoot(timeout=self.timeout)
        root.write("conf/srm.cnf",
                   f"DocumentRoot {root.docs}\n"
                   f"ScriptAlias /cgi-bin/ {root.path}/cgi-bin/\n"
                   f"OldScriptAlias /old/ {root.path}/old/\n")
        return root

    def script(self, name, text, mode=0o755):
        return self.root.write("cgi-bin/" + name, text, mode)

    def every_kind_of_program(self, name, command):
        """A CGI script, an nph- one, an old-style one and a parsed document
        for each kind of exec, all writing what the shell command `command`
        writes; returns their paths."""
        header = "#!/bin/sh\necho 'Content-type: text/plain'\necho\n"
        self.script(name, header + command)
        self.script("nph-" + name, "#!/bin/sh\nprintf 'HTTP/1.0 200 OK\\r\\n\\r\\n'\n" + command)
        self.root.write("old/" + name, header + command, 0o755)
        self.root.write("docs/cmd.shtml", '<!--#exec cmd="' + command.strip() + '" -->')
        self.root.write("docs/cgi.shtml", f'<!--#exec cgi="/cgi-bin/{name}" -->')
        return [f"/cgi-bin/{name}", f"/cgi-bin/nph-{name}", f"/old/{name}", "/cmd.shtml", "/cgi.shtml"]

    def start_listener_with_spares(self, spares, preexec_fn=None):
        text = re.sub(r"(?m)^SpareProcesses .*\n", "", self.root.read("conf/httpd.cnf"))
        self.root.write("conf/httpd.cnf", text + f"SpareProcesses {spares}\n")
        self.root.start_listener(preexec_fn=preexec_fn)


class ScriptEnvironment(CgiTestCase):
    def test_get_with_path_info_query_and_headers(self):
        self.script("env", ENV_SCRIPT)
        response = self.root.get("/cgi-bin/env/a/b?x=1&y=%41",
                                 "User-Agent: t\r\nProxy: http://evil.test:3128\r\nAccept: a\r\nAccept: b\r\n")
        self.assertEqual(response.status, 200)
        self.assertEqual(response.exit_status, 0)
        self.assertEqual(response.header("Content-type"), "text/plain")
        self.assertIsNone(response.header("Content-length"))
        env = environment_of(response.body)
        self.assertEqual(names(env), [
            "HTTP_USER_AGENT", "HTTP_ACCEPT", "PATH", "SERVER_SOFTWARE", "SERVER_NAME", "SERVER_PORT",
            "REMOTE_HOST", "REMOTE_ADDR", "GATEWAY_INTERFACE", "SERVER_PROTOCOL", "REQUEST_METHOD",
            "SCRIPT_NAME", "PATH_INFO", "PATH_TRANSLATED", "QUERY_STRING",
            "SCRIPT_FILENAME", "REQUEST_URI", "DOCUMENT_ROOT", "REDIRECT_STATUS"])
        values = dict(entry.split("=", 1) for entry in env)
        self.assertEqual(values["HTTP_ACCEPT"], "a, b")
        self.assertEqual(values["PATH"], os.environ.get("PATH", ""))
        self.assertEqual(values["SERVER_SOFTWARE"], "QUILLSRV 1.04")
        self.assertEqual(values["SERVER_NAME"], "localhost")
        self.assertEqual(values["REMOTE_ADDR"], "127.0.0.1")
        self.assertEqual(values["SERVER_PROTOCOL"], "HTTP/1.0")
        self.assertEqual(values["REQUEST_METHOD"], "GET")
        self.assertEqual(values["SCRIPT_NAME"], "/cgi-bin/env")
        self.assertEqual(values["PATH_INFO"], "/a/b")
        self.assertEqual(values["PATH_TRANSLATED"], self.root.docs + "/a/b")
        self.assertEqual(values["QUERY_STRING"], "x=1&y=%41")
        self.assertEqual(values["SCRIPT_FILENAME"], self.root.file("cgi-bin/env"))
        self.assertEqual(values["REQUEST_URI"], "/cgi-bin/env/a/b?x=1&y=%41")
        self.assertEqual(values["DOCUMENT_ROOT"], self.root.docs)
        self.assertEqual(values["REDIRECT_STATUS"], "200")
        body = response.body.decode()
        self.assertIn("argc=0\n", body)
        self.assertIn(f"cwd={os.path.realpath(self.root.file('cgi-bin'))}\n", body)
        self.assertRegex(self.root.access_lines()[-1], r'"GET /cgi-bin/env/a/b\?x=1&y=%41 HTTP/1.0" 200 \d+$')

    def test_authenticated_user_and_identity(self):
        self.root.write("conf/passwd", "demo:quill\n")
        self.root.write("conf/access.cnf",
                        f"<Directory {self.root.path}/cgi-bin>\nAuthType Basic\nAuthName test\n"
                        f"AuthUserFile {self.root.path}/conf/passwd\n<Limit GET>\nrequire valid-user\n"
                        f"</Limit>\n</Directory>\n")
        self.root.write("conf/httpd.cnf", self.root.read("conf/httpd.cnf") + "IdentityCheck on\n")
        self.script("env", ENV_SCRIPT)
        response = self.root.get("/cgi-bin/env", "Authorization: Basic ZGVtbzpxdWlsbA==\r\n")
        env = environment_of(response.body)
        order = names(env)
        start = order.index("REMOTE_ADDR")
        self.assertEqual(order[start:start + 5],
                         ["REMOTE_ADDR", "REMOTE_USER", "AUTH_TYPE", "REMOTE_IDENT", "GATEWAY_INTERFACE"])
        values = dict(entry.split("=", 1) for entry in env)
        self.assertEqual((values["REMOTE_USER"], values["AUTH_TYPE"]), ("demo", "Basic"))
        # Nothing answers the identification service on the test machine.
        self.assertEqual(values["REMOTE_IDENT"], "unknown")
        self.assertNotIn("HTTP_AUTHORIZATION", values)

    def test_simple_request_gets_the_body_alone(self):
        self.script("env", ENV_SCRIPT)
        response = self.root.serve("GET /cgi-bin/env\r\n")
        self.assertTrue(response.raw.startswith(b"PATH="), response.raw[:80])
        env = dict(entry.split("=", 1) for entry in environment_of(response.raw))
        self.assertEqual(env["SERVER_PROTOCOL"], "HTTP/0.9")
        self.assertEqual(env["QUERY_STRING"], "")
        self.assertNotIn("PATH_INFO", env)

    def test_index_query_arguments(self):
        self.script("env", ENV_SCRIPT)
        cases = [
            ("two+words%21", ["two", "words!"]),
            ("a%3Bb++c", ["a\\;b", "", "c"]),
            ("a=1+b", []),
        ]
        for query, arguments in cases:
            with self.subTest(query=query):
                body = self.root.get("/cgi-bin/env?" + query).body.decode()
                self.assertIn(f"argc={len(arguments)}\n", body)
                self.assertEqual(re.findall(r"arg=\[(.*)\]", body), arguments)

    def test_protocol_word_does_not_matter(self):
        self.script("env", ENV_SCRIPT)
        response = self.root.serve("GET /cgi-bin/env HTTP/1.1\r\n\r\n")
        env = dict(entry.split("=", 1) for entry in environment_of(response.body))
        self.assertEqual(env["SERVER_PROTOCOL"], "HTTP/1.0")

    def test_server_root_given_as_a_relative_path(self):
        # A relative alias target is joined to the relative root. The script
        # runs in its own directory: its path must not be taken from there.
        self.root.write("conf/srm.cnf", f"DocumentRoot {self.root.docs}\nScriptAlias /cgi-bin/ cgi-bin/\n")
        self.script("env", ENV_SCRIPT)
        client, server = self.root.connect_pair()
        fd = server.fileno()
        process = subprocess.Popen([harness.BIN, "-d", os.path.basename(self.root.path), "-i", str(fd)],
                                   cwd=os.path.dirname(self.root.path), pass_fds=[fd],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        server.close()
        client.settimeout(30)
        client.sendall(b"GET /cgi-bin/env HTTP/1.0\r\n\r\n")
        response = harness.Response(harness.read_to_close(client))
        client.close()
        process.communicate(timeout=30)
        self.assertEqual(response.status, 200)
        self.assertIn(f"cwd={os.path.realpath(self.root.file('cgi-bin'))}\n", response.body.decode())

    def test_no_server_descriptor_reaches_a_script(self):
        self.script("fds", FD_SCRIPT)
        self.script("nph-fds", FD_SCRIPT.replace('print("Content-type', 'print("HTTP/1.0 200 OK")\nprint("Content-type'))
        for request in ["GET /cgi-bin/fds HTTP/1.0\r\n\r\n",
                        "POST /cgi-bin/fds HTTP/1.0\r\nContent-length: 3\r\n\r\nabc",
                        "GET /cgi-bin/nph-fds HTTP/1.0\r\n\r\n"]:
            with self.subTest(request=request):
                response = self.root.serve(request)
                self.assertEqual(response.body, b"open: []\n")


    def test_every_kind_of_script_starts_with_no_signal_ignored_or_blocked(self):
        paths = self.every_kind_of_program("sig", "exec grep -e ^SigBlk -e ^SigIgn /proc/self/status\n")
        expected = b"SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n"
        for path in paths:
            with self.subTest(path=path):
                self.assertEqual(self.root.get(path).body, expected)
        # Signals the server was started with ignored or blocked, in both
        # process models (a spare's successors inherit what it learned).
        def ignoring():
            for number in (signal.SIGHUP, signal.SIGUSR1, signal.SIGALRM, signal.SIGRTMIN + 3):
                signal.signal(number, signal.SIG_IGN)
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR2})
        for spares in (0, 2):
            self.start_listener_with_spares(spares, ignoring)
            for path in paths * 2:
                with self.subTest(path=path, spares=spares):
                    self.assertEqual(self.root.request(f"GET {path} HTTP/1.0\r\n\r\n").body, expected)
            self.root.stop_listener()

    def test_every_kind_of_script_runs_at_the_servers_scheduling_policy(self):
        # The serving process waits for its programs as a batch task; they get
        # the policy the server was started with, an operator's choice too.
        paths = self.every_kind_of_program("pol", "sed -e 's/.*) //' /proc/self/stat | cut -d' ' -f39\n")
        batch = lambda: os.sched_setscheduler(0, os.SCHED_BATCH, os.sched_param(0))
        for spares, started, expected in [(0, None, b"0\n"), (2, None, b"0\n"), (0, batch, b"3\n"), (2, batch, b"3\n")]:
            self.start_listener_with_spares(spares, started)
            for path in paths * 2:
                with self.subTest(path=path, spares=spares, batch=started is not None):
                    response = self.root.request(f"GET {path} HTTP/1.0\r\n\r\n")
                    self.assertEqual(response.body, expected)
            self.root.stop_listener()

class ScriptOutput(CgiTestCase):
    def test_post_body_of_one_megabyte_arrives_whole(self):
        self.script("sum", """#!/bin/sh
echo 'Content-type: text/plain'
echo
echo "$REQUEST_METHOD $CONTENT_TYPE $CONTENT_LENGTH"
head -c "$CONTENT_LENGTH" | sha256sum
""")
        body = os.urandom(1 << 20)
        request = (b"POST /cgi-bin/sum HTTP/1.0\r\nContent-type: application/octet-stream\r\n"
                   b"Content-length: %d\r\n\r\n" % len(body)) + body
        response = self.root.serve(request)
        self.assertEqual(response.status, 200)
        self.assertEqual(response.body.decode(),
                         f"POST application/octet-stream {len(body)}\n{hashlib.sha256(body).hexdigest()}  -\n")

    def test_put_and_delete_to_a_script_alias(self):
        self.script("env", ENV_SCRIPT)
        response = self.root.serve("PUT /cgi-bin/env HTTP/1.0\r\nContent-length: 0\r\n\r\n")
        env = dict(entry.split("=", 1) for entry in environment_of(response.body))
        self.assertEqual((env["REQUEST_METHOD"], env["CONTENT_LENGTH"], env["CONTENT_TYPE"]), ("PUT", "0", ""))
        response = self.root.serve("DELETE /cgi-bin/env HTTP/1.0\r\nContent-length: 5\r\n\r\n")
        env = dict(entry.split("=", 1) for entry in environment_of(response.body))
        self.assertEqual(env["REQUEST_METHOD"], "DELETE")
        self.assertNotIn("CONTENT_LENGTH", env)
        self.assertNotIn("CONTENT_TYPE", env)

    def test_header_lines_of_each_kind(self):
        self.script("status", """#!/bin/sh
printf 'Status: 404 Not Found\\r\\n'
echo 'content-TYPE:   text/plain; charset=x'
echo 'X-Extra: one'
echo
echo 'no such thing'
""")
        response = self.root.get("/cgi-bin/status")
        self.assertEqual(normalised(response.raw),
                         b"HTTP/1.0 404 Not Found\r\n" + STANDARD +
                         b"Content-type: text/plain; charset=x\r\nX-Extra: one\r\n\r\nno such thing\n")
        self.assertRegex(self.root.access_lines()[-1], r'" 404 14$')

    def test_nph_script_answers_for_itself(self):
        self.script("nph-test", """#!/bin/sh
printf 'HTTP/1.0 200 OK\\nContent-type: text/plain\\n\\nnph body\\n'
""")
        response = self.root.get("/cgi-bin/nph-test")
        self.assertEqual(response.raw, b"HTTP/1.0 200 OK\nContent-type: text/plain\n\nnph body\n")
        self.assertEqual(response.exit_status, 0)
        # The server sent neither a status nor a byte it could count.
        self.assertRegex(self.root.access_lines()[-1], r'"GET /cgi-bin/nph-test HTTP/1.0" - -$')

    def test_nph_script_gets_the_whole_body(self):
        self.script("nph-sum", """#!/bin/sh
printf 'HTTP/1.0 200 OK\\n\\n'
head -c "$CONTENT_LENGTH" | wc -c
""")
        body = b"z" * 300_000
        response = self.root.serve(b"POST /cgi-bin/nph-sum HTTP/1.0\r\nContent-length: %d\r\n\r\n" % len(body) + body)
        self.assertEqual(response.raw, b"HTTP/1.0 200 OK\n\n300000\n")

    def test_head_sends_the_headers_and_stops_the_script(self):
        self.expect_log(r"killing CGI process \d+")
        self.script("slow", """#!/bin/sh
echo 'Content-type: text/plain'
echo
echo body
sleep 20
""")
        started = time.time()
        response = self.root.get("/cgi-bin/slow", method="HEAD")
        self.assertLess(time.time() - started, 10)
        self.assertEqual(normalised(response.raw), b"HTTP/1.0 200 OK\r\n" + STANDARD + b"Content-type: text/plain\r\n\r\n")
        self.assertRegex(self.root.error_messages()[-1], r"killing CGI process \d+")

    def test_complete_url_location_is_a_redirect_page(self):
        self.expect_log(r"killing CGI process \d+")
        self.script("away", "#!/bin/sh\necho 'Location: http://elsewhere.test/x'\necho\necho ignored\n")
        response = self.root.get("/cgi-bin/away")
        self.assertEqual(response.status, 302)
        self.assertEqual(response.header("Location"), "http://elsewhere.test/x")
        self.assertIn(b'<A HREF="http://elsewhere.test/x">here</A>', response.body)
        self.assertEqual(response.exit_status, 1)

    def test_local_location_is_served_in_place(self):
        self.root.write("docs/doc.html", "the document\n")
        self.script("env", ENV_SCRIPT)
        self.script("to-doc", "#!/bin/sh\necho 'Location: /doc.html?x=1'\necho\n")
        self.script("to-script", "#!/bin/sh\necho 'Location: /cgi-bin/env/p?q=2'\necho\n")
        response = self.root.get("/cgi-bin/to-doc")
        self.assertEqual(response.status, 200)
        self.assertEqual(response.body, b"the document\n")
        self.assertEqual(len(self.root.access_lines()), 1)

        response = self.root.serve("POST /cgi-bin/to-script HTTP/1.0\r\nContent-length: 2\r\n\r\nab")
        env = dict(entry.split("=", 1) for entry in environment_of(response.body))
        self.assertEqual((env["REQUEST_METHOD"], env["PATH_INFO"], env["QUERY_STRING"]), ("GET", "/p", "q=2"))
        self.assertEqual(len(self.root.access_lines()), 2)

    def test_redirect_loop_is_bounded(self):
        self.expect_log(r"quillsrv: too many local redirects from scripts, the last to /cgi-bin/loop")
        self.script("loop", "#!/bin/sh\necho 'Location: /cgi-bin/loop'\necho\n")
        response = self.root.get("/cgi-bin/loop")
        self.assertEqual(response.status, 500)
        self.assertEqual(response.exit_status, 1)
        self.assertEqual(len(self.root.access_lines()), 1)
        # The page stands in for the script's body and is counted as one.
        self.assertRegex(self.root.access_lines()[0], rf'"GET /cgi-bin/loop HTTP/1.0" 500 {len(response.body)}$')

    def test_malformed_header_block(self):
        self.expect_log(r"quillsrv: malformed header from script")
        self.script("short", "#!/bin/sh\necho 'Content-type: text/plain'\n")
        response = self.root.get("/cgi-bin/short")
        self.assertEqual(response.status, 500)
        self.assertIn(b"The server encountered an internal error", response.body)

    def test_script_that_cannot_start(self):
        path = self.script("plain", "#!/bin/sh\necho hi\n", mode=0o644)
        self.expect_log(re.escape(f"exec of {path} failed, errno is 13"))
        response = self.root.get("/cgi-bin/plain")
        self.assertEqual(response.status, 500)
        self.assertEqual(self.root.error_messages(), [f"exec of {path} failed, errno is 13"])

    def test_standard_error_goes_to_the_error_log(self):
        # Far more than the error pipe holds at once, written between the
        # lines of the answer: every line reaches the log, in order, and the
        # answer arrives whole.
        self.expect_log(r"complaint from the script", r"complaint \d+")
        self.script("loud", "#!/bin/sh\necho 'complaint from the script' >&2\necho 'Content-type: text/plain'\necho\n"
                            "i=0; while [ $i -lt 3000 ]; do i=$((i+1)); echo \"complaint $i\" >&2; echo \"line $i\"; done\n")
        response = self.root.get("/cgi-bin/loud")
        self.assertEqual(response.status, 200)
        self.assertEqual(response.body, "".join(f"line {i}\n" for i in range(1, 3001)).encode())
        messages = self.root.error_messages()
        self.assertIn("complaint from the script", messages)
        self.assertEqual([m for m in messages if m.startswith("complaint ") and m[10:].isdigit()],
                         [f"complaint {i}" for i in range(1, 3001)])

    def test_much_standard_error_reaches_the_log_whole_and_in_order(self):
        # More than a pipe holds, while the server waits for the header
        # block, and while an nph- script's answer is being sent.
        complaints = [f"complaint {i} of the script, long enough to fill a pipe soon" for i in range(3000)]
        loop = ("i=0\nwhile [ $i -lt 3000 ]; do\n"
                "  echo \"complaint $i of the script, long enough to fill a pipe soon\" >&2\n"
                "  i=$((i+1))\ndone\n")
        self.expect_log(r"complaint \d+ of the script, long enough to fill a pipe soon")
        cases = [
            ("loud", "#!/bin/sh\n" + loop + "echo 'Content-type: text/plain'\necho\necho done\n"),
            ("nph-loud", "#!/bin/sh\necho 'HTTP/1.0 200 OK'\necho 'Content-type: text/plain'\necho\n" + loop
             + "echo done\n"),
            # Given a body, which the server feeds it while it runs.
            ("nph-loud-post", "#!/bin/sh\necho 'HTTP/1.0 200 OK'\necho 'Content-type: text/plain'\necho\n" + loop
             + "head -c 4 >/dev/null\necho done\n"),
        ]
        for name, text in cases:
            with self.subTest(script=name):
                self.root.write("logs/error.log", "")
                self.script(name, text)
                if name.endswith("-post"):
                    response = self.root.serve(f"POST /cgi-bin/{name} HTTP/1.0\r\nContent-length: 4\r\n\r\nbody",
                                               timeout=20)
                else:
                    response = self.root.get("/cgi-bin/" + name)
                self.assertEqual(response.status, 200)
                self.assertEqual(response.body, b"done\n")
                self.assertEqual([m for m in self.root.error_messages() if m.startswith("complaint ")], complaints)

    def test_missing_script_and_refusal(self):
        self.expect_log(r"quillsrv: access to .* failed for localhost, reason: client denied by server configuration")
        self.root.write("cgi-bin/sub/x", "")
        response = self.root.get("/cgi-bin/none/a")
        self.assertEqual(response.status, 404)
        self.assertIn(b"/cgi-bin/none/a", response.body)
        self.root.write("conf/access.cnf",
                        f"<Directory {self.root.path}/cgi-bin>\n<Limit POST>\norder deny,allow\ndeny from all\n"
                        f"</Limit>\n</Directory>\n")
        self.script("env", ENV_SCRIPT)
        self.assertEqual(self.root.serve("POST /cgi-bin/env HTTP/1.0\r\n\r\n").status, 403)
        self.assertEqual(self.root.get("/cgi-bin/env").status, 200)

    def test_client_gone_stops_an_endless_script(self):
        self.expect_log(r"killing CGI process \d+")
        self.script("endless", "#!/bin/sh\necho 'Content-type: text/plain'\necho\nexec yes\n")
        client, server = self.root.connect_pair()
        process = self.root.spawn(server)
        client.sendall(b"GET /cgi-bin/endless HTTP/1.0\r\n\r\n")
        client.settimeout(10)
        self.assertTrue(client.recv(1000))
        client.close()
        process.communicate(timeout=20)
        self.assertEqual(process.returncode, 0)
        self.assertRegex(self.root.access_lines()[-1], r'"GET /cgi-bin/endless HTTP/1.0" 200 \d+$')
        pid = int(re.fullmatch(r"killing CGI process (\d+)", self.root.error_messages()[-1]).group(1))
        self.assertTrue(wait_until(lambda: gone(pid)))


class ApplicationAnswers(CgiTestCase):
    """What applications and their clients rely on: header values and lines
    whole, redirects that carry cookies, output passed on as it comes."""

    def test_content_type_keeps_its_charset(self):
        self.script("utf8", "#!/bin/sh\nprintf 'Content-type: text/html; charset=UTF-8\\r\\n\\r\\n\\303\\251t\\303\\251'\n")
        response = self.root.get("/cgi-bin/utf8")
        self.assertEqual(response.header("Content-type"), "text/html; charset=UTF-8")
        self.assertEqual(response.body.decode("utf-8"), "\u00e9t\u00e9")

    def test_long_header_lines_stay_whole(self):
        self.script("env", ENV_SCRIPT)
        cookie = "sid=" + "s" * 996
        response = self.root.get("/cgi-bin/env", f"Cookie: {cookie}\r\n")
        self.assertEqual(dict(e.split("=", 1) for e in environment_of(response.body))["HTTP_COOKIE"], cookie)
        # A 9 KB line is refused, before any script runs.
        self.script("ran", f"#!/bin/sh\ntouch {self.root.file('ran')}\necho 'Content-type: text/plain'\necho\n")
        response = self.root.get("/cgi-bin/ran", "Cookie: sid=" + "s" * 9 * 1024 + "\r\n")
        self.assertEqual(response.status, 400)
        self.assertIn(b"Reason: header line too long<P>", response.body)
        self.assertFalse(os.path.exists(self.root.file("ran")))

    def test_long_set_cookie_arrives_as_one_line(self):
        cookie = "token=" + "t" * 300 + "; Path=/; HttpOnly"
        self.script("login", f"#!/bin/sh\necho 'Content-type: text/plain'\necho 'Set-Cookie: {cookie}'\necho\necho in\n")
        response = self.root.get("/cgi-bin/login")
        self.assertIn(b"\r\nSet-Cookie: " + cookie.encode() + b"\r\n", response.raw)
        self.assertEqual(response.header_names(), ["Date", "Server", "MIME-version", "Content-type", "Set-Cookie"])

    def test_output_without_a_header_block(self):
        self.expect_log(r"quillsrv: malformed header from script")
        self.script("bare", "#!/bin/sh\necho '<html><body>hello</body></html>'\necho\n")
        response = self.root.get("/cgi-bin/bare")
        self.assertEqual(response.status, 500)
        self.assertEqual(response.header_names(), ["Date", "Server", "MIME-version", "Content-type"])

    def test_bare_status_code_gets_its_reason_and_no_type_is_borrowed(self):
        self.script("gone", "#!/bin/sh\necho 'Status: 404'\necho\necho gone\n")
        response = self.root.serve("POST /cgi-bin/gone HTTP/1.0\r\nContent-type: application/x-www-form-urlencoded\r\n"
                                   "Content-length: 3\r\n\r\na=1")
        self.assertEqual(response.status_line, "HTTP/1.0 404 Not Found")
        self.assertIsNone(response.header("Content-type"))
        self.assertEqual(response.body, b"gone\n")

    def test_redirect_with_cookie_and_status(self):
        self.script("login", "#!/bin/sh\necho 'Status: 303 See Other'\necho 'Location: http://h.test/home'\n"
                             "echo 'Set-Cookie: sid=42; Path=/'\necho 'Content-type: text/plain'\necho\necho moved\n")
        response = self.root.get("/cgi-bin/login")
        self.assertEqual(response.status_line, "HTTP/1.0 303 See Other")
        self.assertEqual(response.header_names(),
                         ["Date", "Server", "MIME-version", "Content-type", "Location", "Set-Cookie"])
        self.assertEqual((response.header("Location"), response.header("Set-Cookie")), ("http://h.test/home", "sid=42; Path=/"))
        self.assertEqual(response.body, b"moved\n")
        self.assertEqual(response.exit_status, 0)
        self.assertRegex(self.root.access_lines()[-1], r'"GET /cgi-bin/login HTTP/1.0" 303 6$')
        # No Status and no body: 302, and the redirect page as the body.
        self.script("bye", "#!/bin/sh\necho 'Location: http://h.test/'\necho 'Set-Cookie: sid=; Max-Age=0'\necho\n")
        response = self.root.get("/cgi-bin/bye")
        self.assertEqual(response.status_line, "HTTP/1.0 302 Found")
        self.assertEqual(response.header("Set-Cookie"), "sid=; Max-Age=0")
        self.assertEqual(response.header("Content-type"), "text/html")
        self.assertIn(b'<A HREF="http://h.test/">here</A>', response.body)
        self.assertTrue(response.body.endswith(b"</BODY>\n"), response.body)

    def test_answer_reaches_the_client_before_the_script_is_stopped(self):
        # A script that ignores the interrupt is given its grace of two
        # seconds; the client has its answer at once meanwhile.
        self.expect_log(r"killing CGI process \d+")
        self.script("stubborn", "#!/bin/sh\ntrap '' INT\necho 'Location: http://h.test/x'\necho\nexec sleep 30\n")
        self.script("stubborn-head", "#!/bin/sh\ntrap '' INT\necho 'Content-type: text/plain'\necho\nexec sleep 30\n")
        for method, script, status in (("GET", "stubborn", 302), ("HEAD", "stubborn-head", 200)):
            with self.subTest(method=method):
                client, server = self.root.connect_pair()
                process = self.root.spawn(server)
                try:
                    client.settimeout(1.5)
                    client.sendall(f"{method} /cgi-bin/{script} HTTP/1.0\r\n\r\n".encode())
                    received = b""
                    while b"\r\n\r\n" not in received or (method == "GET" and b"</BODY>" not in received):
                        data = client.recv(4096)
                        self.assertTrue(data, received)
                        received += data
                    # The server is still giving the script its grace.
                    self.assertIsNone(process.poll())
                    client.settimeout(20)
                    received += harness.read_to_close(client)
                finally:
                    client.close()
                process.communicate(timeout=30)
                response = harness.Response(received)
                self.assertEqual(response.status, status)
                if method == "GET":
                    self.assertIn(b'<A HREF="http://h.test/x">here</A>', response.body)
                else:
                    self.assertEqual(response.body, b"")
                self.assertEqual(process.returncode, 1 if method == "GET" else 0)

    def test_output_is_passed_on_as_it_comes(self):
        mark = self.root.file("go-on")
        self.script("progress", "#!/bin/sh\necho 'Content-type: text/plain'\necho\necho first\n"
                                f"i=0; while [ ! -e {mark} ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done\n"
                                "echo second\n")
        client, server = self.root.connect_pair()
        process = self.root.spawn(server)
        try:
            client.settimeout(15)
            client.sendall(b"GET /cgi-bin/progress HTTP/1.0\r\n\r\n")
            received = b""
            while not received.endswith(b"first\n"):
                data = client.recv(4096)
                self.assertTrue(data, received)
                received += data
            # The script waits for this before it writes the rest.
            self.assertNotIn(b"second", received)
            open(mark, "w").close()
            received += harness.read_to_close(client)
        finally:
            client.close()
        process.communicate(timeout=30)
        self.assertTrue(received.endswith(b"\r\n\r\nfirst\nsecond\n"), received)

    def test_body_in_a_transfer_coding_is_refused(self):
        self.script("ran", f"#!/bin/sh\ntouch {self.root.file('ran')}\necho 'Content-type: text/plain'\necho\nhead -c \"$CONTENT_LENGTH\"\n")
        for coding in ("chunked", "gzip, chunked", "Chunked"):
            with self.subTest(coding=coding):
                response = self.root.serve(f"POST /cgi-bin/ran HTTP/1.0\r\nTransfer-Encoding: {coding}\r\n\r\n"
                                           "5\r\nhello\r\n0\r\n\r\n")
                self.assertEqual(response.status_line, "HTTP/1.0 411 Length Required")
                self.assertIn(b"<TITLE>411 Length Required</TITLE>", response.body)
                self.assertEqual(response.exit_status, 1)
                self.assertFalse(os.path.exists(self.root.file("ran")))
        self.assertRegex(self.root.access_lines()[-1], r'"POST /cgi-bin/ran HTTP/1.0" 411 -$')
        response = self.root.serve("POST /cgi-bin/ran HTTP/1.0\r\nTransfer-Encoding: identity\r\n"
                                   "Content-length: 5\r\n\r\nhello")
        self.assertEqual(response.status, 200)
        self.assertTrue(os.path.exists(self.root.file("ran")))


class HeaderTimeOut(CgiTestCase):
    timeout = 1

    def test_script_that_never_ends_its_header_block(self):
        self.expect_log(r"timed out waiting for localhost")
        self.script("stuck", "#!/bin/sh\necho 'Content-type: text/plain'\nexec sleep 4\n")
        started = time.time()
        response = self.root.get("/cgi-bin/stuck")
        self.assertLess(time.time() - started, 4)
        self.assertEqual(response.raw, b"")
        self.assertEqual(response.exit_status, 0)
        self.assertEqual(self.root.access_log(), "")
        self.assertIn("timed out waiting for localhost", self.root.error_messages())

    def test_stalled_nph_script_is_abandoned(self):
        self.expect_log(r"quillsrv: send timed out for localhost")
        self.script("nph-stall", "#!/bin/sh\nprintf 'HTTP/1.0 200 OK\\n\\nstart\\n'\nexec sleep 8\n")
        started = time.time()
        response = self.root.get("/cgi-bin/nph-stall")
        self.assertLess(time.time() - started, 6)
        self.assertEqual(response.raw, b"HTTP/1.0 200 OK\n\nstart\n")
        self.assertIn("quillsrv: send timed out for localhost", self.root.error_messages())


class StalledProducers(CgiTestCase):
    """A script or command that writes part of its answer and then stalls:
    what it wrote reaches the client, then the connection ends."""
    timeout = 1
    expected_log = [r"quillsrv: send timed out for localhost", r"killing (CGI|command) process \d+"]

    STALL = "#!/bin/sh\necho 'Content-type: text/plain'\necho\nprintf partial\nexec sleep 8\n"

    def test_what_was_written_before_the_stall_arrives(self):
        self.script("stall", self.STALL)
        self.root.write("old/stall", self.STALL, 0o755)
        self.root.write("docs/cmd.shtml", '[<!--#exec cmd="printf partial; exec sleep 8" -->]')
        self.root.write("docs/cgi.shtml", '[<!--#exec cgi="/cgi-bin/stall" -->]')
        cases = [
            # path, body, killing line, logged byte count
            ("/cgi-bin/stall", b"partial", "CGI", "7"),
            ("/old/stall", b"partial", "CGI", "-"),    # old-style scripts count no bytes
            ("/cmd.shtml", b"[partial", "command", "8"),
            ("/cgi.shtml", b"[partial", "CGI", "8"),
        ]
        for path, body, kind, count in cases:
            with self.subTest(path=path):
                before = len(self.root.error_messages())
                started = time.time()
                response = self.root.get(path)
                self.assertLess(time.time() - started, 6)
                self.assertEqual(response.status, 200)
                self.assertEqual(response.body, body)
                self.assertEqual(response.exit_status, 0)
                messages = self.root.error_messages()[before:]
                self.assertRegex(messages[0], f"^killing {kind} process \\d+$")
                self.assertEqual(messages[1:], ["quillsrv: send timed out for localhost"])
                self.assertRegex(self.root.access_lines()[-1], f'"GET {path} HTTP/1.0" 200 {count}$')


    def stalled_answer(self, size):
        """Serves a script that writes `size` bytes and stalls to a client
        that reads nothing until the process has ended; the body the client
        then gets, and the error-log lines of the request."""
        self.script("flood", "#!/bin/sh\necho 'Content-type: text/plain'\necho\n"
                             f"head -c {size} /dev/zero\nexec sleep 8\n")
        before = len(self.root.error_messages())
        client, server = self.root.connect_pair()
        # A fixed send buffer keeps what the connection holds the same from
        # one request to the next.
        server.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 16384)
        process = self.root.spawn(server)
        client.sendall(b"GET /cgi-bin/flood HTTP/1.0\r\n\r\n")
        process.communicate(timeout=60)
        self.assertEqual(process.returncode, 0)
        client.settimeout(10)
        response = harness.Response(harness.read_to_close(client))
        client.close()
        self.assertRegex(self.root.access_lines()[-1], rf'"GET /cgi-bin/flood HTTP/1.0" 200 {len(response.body)}$')
        return response.body, self.root.error_messages()[before:]

    def test_one_line_when_the_client_stalls_after_the_script(self):
        # The client stalls first: what the connection holds reaches it.
        held, messages = self.stalled_answer(20_000_000)
        self.assertEqual(messages[1:], ["quillsrv: send timed out for localhost"])
        # A little more than that: the connection is full and the rest
        # waits in the response pipe when the script stalls; the client
        # still reads nothing, so the rest never leaves.
        body, messages = self.stalled_answer(len(held) + 32768)
        self.assertRegex(messages[0], r"^killing CGI process \d+$")
        self.assertEqual(messages[1:], ["quillsrv: send timed out for localhost"])
        self.assertLess(len(body), len(held) + 32768)


class DocumentScripts(CgiTestCase):
    """CGI-type files in the document tree, and the three body methods on
    documents."""

    expected_log = [r"quillsrv: access to .* failed for localhost, reason: .*"]

    def setUp(self):
        super().setUp()
        self.root.write("docs/run/s.cgi", ENV_SCRIPT, 0o755)
        self.root.write("docs/run/page.html", "a page\n")
        self.root.write("docs/run/x.cgi/inner", "")
        self.root.write("docs/noexec/s.cgi", ENV_SCRIPT, 0o755)
        self.root.write("docs/index/index.html", "")
        self.root.write("conf/srm.cnf", self.root.read("conf/srm.cnf") + "DirectoryIndex index.cgi\n")
        self.root.write("docs/index/index.cgi", ENV_SCRIPT, 0o755)
        self.root.write("conf/access.cnf", f"<Directory {self.root.docs}/noexec>\nOptions Indexes\n</Directory>\n")

    def env(self, response):
        return dict(entry.split("=", 1) for entry in environment_of(response.body))

    def test_get_with_path_info_and_index_script(self):
        response = self.root.get("/run/s.cgi/extra/path?q")
        env = self.env(response)
        self.assertEqual((env["SCRIPT_NAME"], env["PATH_INFO"], env["QUERY_STRING"]),
                         ("/run/s.cgi", "/extra/path", "q"))
        self.assertIn("arg=[q]", response.body.decode())
        env = self.env(self.root.get("/index/"))
        self.assertEqual(env["SCRIPT_NAME"], "/index/index.cgi")

    def test_head_of_an_index_script(self):
        self.expect_log(r"killing CGI process \d+")
        response = self.root.get("/index/", method="HEAD")
        self.assertEqual(response.status, 200)
        self.assertEqual(response.header("Content-type"), "text/plain")
        self.assertEqual(response.body, b"")
        self.assertRegex(self.root.error_messages()[-1], r"killing CGI process \d+")

    def test_directory_without_exec_cgi(self):
        self.assertEqual(self.root.get("/noexec/s.cgi").status, 403)
        self.assertIn("reason: client denied by server configuration", self.root.error_log())

    def test_body_methods_on_documents(self):
        cases = [
            ("POST /run/page.html", 501, b"perform the method POST to non-script at this time"),
            ("PUT /run/page.html", 501, b"perform the method PUT to non-script at this time"),
            ("DELETE /run/page.html", 501, b"perform the method DELETE to non-script at this time"),
            ("PUT /old/prog", 501, b"perform the method TARN script exeuction of delete at this time"),
            ("DELETE /old/prog", 501, b"perform the method TARN script exeuction of delete at this time"),
            ("POST /run/missing.html", 404, b"The requested URL /run/missing.html was not found"),
            ("POST /run/x.cgi/missing", 404, b"The requested URL /run/x.cgi/missing was not found"),
        ]
        for line, status, text in cases:
            with self.subTest(line=line):
                response = self.root.serve(line + " HTTP/1.0\r\n\r\n")
                self.assertEqual(response.status, status)
                self.assertIn(text, response.body)
        self.assertEqual(self.root.read("docs/run/page.html"), "a page\n")

    def test_body_methods_under_a_redirect(self):
        self.root.write("conf/srm.cnf", self.root.read("conf/srm.cnf") + "Redirect /moved http://elsewhere.test/new\n")
        for method in ["POST", "PUT", "DELETE"]:
            with self.subTest(method=method):
                response = self.root.serve(f"{method} /moved/x HTTP/1.0\r\nContent-length: 0\r\n\r\n")
                self.assertEqual(response.status, 302)
                self.assertEqual(response.header("Location"), "http://elsewhere.test/new/x")

    def test_body_methods_run_document_scripts(self):
        response = self.root.serve("POST /run/s.cgi/extra HTTP/1.0\r\n"
                                   "Content-type: application/x-www-form-urlencoded\r\nContent-length: 3\r\n\r\na=1")
        env = self.env(response)
        self.assertEqual((env["REQUEST_METHOD"], env["PATH_INFO"], env["CONTENT_TYPE"], env["CONTENT_LENGTH"]),
                         ("POST", "/extra", "application/x-www-form-urlencoded", "3"))
        env = self.env(self.root.serve("DELETE /run/s.cgi HTTP/1.0\r\n\r\n"))
        self.assertEqual(env["REQUEST_METHOD"], "DELETE")
        self.assertNotIn("CONTENT_TYPE", env)
        self.assertTrue(os.path.exists(self.root.file("docs/run/s.cgi")))


class BodiesAfterTheHead(CgiTestCase):
    # A body that reads like header lines, the end of a head and a request.
    BODY = b"X-Not-A-Header: 1\r\n\r\nGET / HTTP/1.0\r\n\n\x00\r\n\r\n"

    def setUp(self):
        super().setUp()
        self.script("echo", "#!/bin/sh\necho 'Content-type: text/plain'\necho\nhead -c \"$CONTENT_LENGTH\"\n")
        # An old-style script reads the body from the connection itself.
        self.root.write("old/echo", "#!/bin/sh\necho 'Content-type: text/plain'\necho\nhead -c \"$1\"\n", 0o755)

    def request(self, path):
        return (b"POST %s HTTP/1.0\r\nUser-agent: t\r\nContent-length: %d\r\n\r\n"
                % (path.encode(), len(self.BODY))) + self.BODY

    def serve_in_pieces(self, request, size):
        """Sends `request` in pieces of `size` bytes, each its own send."""
        client, server = self.root.connect_pair()
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        process = self.root.spawn(server)
        client.settimeout(30)
        for at in range(0, len(request), size):
            client.sendall(request[at:at + size])
            time.sleep(0.002)
        response = harness.Response(harness.read_to_close(client))
        client.close()
        process.communicate(timeout=30)
        return response

    def test_body_sent_with_the_head_reaches_the_script_byte_for_byte(self):
        for path in ("/cgi-bin/echo", "/old/echo"):
            with self.subTest(path=path):
                response = self.root.serve(self.request(path))
                self.assertEqual(response.status, 200)
                self.assertEqual(response.body, self.BODY)

    def test_head_sent_in_pieces(self):
        for path in ("/cgi-bin/echo", "/old/echo"):
            for size in (1, 2, 5, 17):
                with self.subTest(path=path, size=size):
                    response = self.serve_in_pieces(self.request(path), size)
                    self.assertEqual(response.status, 200)
                    self.assertEqual(response.body, self.BODY)


class OldStyleScripts(CgiTestCase):
    OLD = """#!/bin/sh
echo 'Content-type: text/plain'
echo
tr '\\0' '\\n' < /proc/$$/environ
echo "argc=$#"
for a in "$@"; do echo "arg=[$a]"; done
if [ "$#" = 2 ] && [ "$1" -gt 0 ] 2>/dev/null; then echo "body=[$(head -c "$1")]"; fi
"""

    def setUp(self):
        super().setUp()
        self.root.write("old/prog", self.OLD, 0o755)

    def test_get_arguments_and_environment(self):
        response = self.root.get("/old/prog/a/b?x+y")
        body = response.body.decode()
        env = environment_of(response.body)
        self.assertEqual(names(env), ["PATH", "DOCUMENT_ROOT", "SERVER_ROOT", "REMOTE_HOST", "SERVER_NAME"])
        # The port is the connection's own.
        self.assertRegex(env[-1], r"^SERVER_NAME=localhost:\d+$")
        self.assertIn(f"DOCUMENT_ROOT={self.root.docs}", env)
        self.assertEqual(re.findall(r"arg=\[(.*)\]", body), ["/a/b", "x+y"])
        self.assertIn("argc=0\n", self.root.get("/old/prog").body.decode())
        # A completed old-style request leaves no transfer-log line.
        self.assertEqual(self.root.access_log(), "")

    def test_post_reads_the_body_from_the_connection(self):
        response = self.root.serve("POST /old/prog?q=1 HTTP/1.0\r\nContent-length: 12\r\n\r\nhello world!")
        body = response.body.decode()
        self.assertEqual(re.findall(r"arg=\[(.*)\]", body), ["12", "q=1"])
        self.assertIn("body=[hello world!]", body)
        response = self.root.serve("POST /old/prog HTTP/1.0\r\n\r\n")
        self.assertEqual(re.findall(r"arg=\[(.*)\]", response.body.decode()), ["-1", ""])

    def test_connection_stays_blocking_for_a_script_that_reads_it(self):
        # The script reads the body from the connection itself: a read must
        # wait for the client, not fail, while its output is sent meanwhile.
        self.root.write("old/watch", """#!/usr/bin/python3
import fcntl, os, time
os.write(1, b"Content-type: text/plain\\n\\n")
seen = 0
for _ in range(40):
    os.write(1, b"tick\\n")
    end = time.monotonic() + 0.05
    while time.monotonic() < end:
        seen |= fcntl.fcntl(0, fcntl.F_GETFL) & os.O_NONBLOCK
os.write(1, b"nonblocking=%d body=%s\\n" % (seen != 0, os.read(0, 5)))
""", 0o755)
        response = self.root.serve("POST /old/watch HTTP/1.0\r\nContent-length: 5\r\n\r\nhello")
        self.assertEqual(response.body.count(b"tick\n"), 40)
        self.assertIn(b"nonblocking=0 body=hello\n", response.body)

    def test_post_splits_no_path_information(self):
        self.assertEqual(self.root.serve("POST /old/prog/extra HTTP/1.0\r\n\r\n").status, 404)


if __name__ == "__main__":
    unittest.main()
