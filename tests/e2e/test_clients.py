"""Real clients and real CGI applications against the real listener: Node.js
fetch of a document, a listing and script answers, and a PHP script run
through php-cgi. A test is skipped only when its program is not installed."""

import json
import os
import shutil
import subprocess
import unittest

from harness import ServerRoot, ServerTestCase

NODE = shutil.which("node") or shutil.which("nodejs")
PHP_CGI = shutil.which("php-cgi")

# Fetches each request given as JSON ({url, method, body, headers,
# redirect}) and prints what the client made of the answer.
FETCH = """
const requests = JSON.parse(process.argv[1]);
(async () => {
  const out = [];
  for (const r of requests) {
    const init = {method: r.method || "GET", headers: r.headers || {}, redirect: r.redirect || "follow"};
    if (r.body !== undefined) init.body = r.body;
    const response = await fetch(r.url, init);
    const headers = {};
    for (const [name, value] of response.headers) headers[name] = value;
    headers["set-cookie"] = response.headers.getSetCookie();
    out.push({status: response.status, headers, body: await response.text()});
  }
  process.stdout.write(JSON.stringify(out));
})().catch((error) => { process.stderr.write(String(error.cause || error)); process.exit(1); });
"""


class ListenerTestCase(ServerTestCase):
    def make_root(self, **kwargs):
        root = ServerRoot(**kwargs)
        root.write("conf/srm.cnf", f"DocumentRoot {root.docs}\nScriptAlias /cgi-bin/ {root.path}/cgi-bin/\n")
        root.write("conf/access.cnf", f"<Directory {root.docs}>\nOptions Indexes\n</Directory>\n")
        return root

    def url(self, path):
        return f"http://127.0.0.1:{self.root.port}{path}"


@unittest.skipIf(NODE is None, "Node.js is not installed")
class NodeFetch(ListenerTestCase):
    def fetch(self, *requests):
        run = subprocess.run([NODE, "-e", FETCH, json.dumps(list(requests))],
                             capture_output=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace"))
        return json.loads(run.stdout)

    def test_document_listing_and_script_answers(self):
        self.root.write("docs/a.html", "<P>hello\n")
        self.root.write("docs/dir/b.txt", "b")
        self.root.write("cgi-bin/app", """#!/bin/sh
echo 'Content-type: text/plain; charset=UTF-8'
echo 'Set-Cookie: sid=abc; Path=/'
echo
printf 'caf\\303\\251 %s\\n' "$REQUEST_METHOD"
head -c "${CONTENT_LENGTH:-0}"
""", 0o755)
        self.root.write("cgi-bin/login", """#!/bin/sh
echo 'Status: 303 See Other'
echo 'Location: http://127.0.0.1:%d/a.html'
echo 'Set-Cookie: session=%s; Path=/; HttpOnly'
echo
""" % (self.root.port, "z" * 300), 0o755)
        self.root.start_listener()
        document, listing, script, post, login = self.fetch(
            {"url": self.url("/a.html")},
            {"url": self.url("/dir/")},
            {"url": self.url("/cgi-bin/app")},
            {"url": self.url("/cgi-bin/app"), "method": "POST", "body": "a=1&b=2",
             "headers": {"Content-Type": "application/x-www-form-urlencoded"}},
            {"url": self.url("/cgi-bin/login"), "redirect": "manual"})

        self.assertEqual((document["status"], document["body"]), (200, "<P>hello\n"))
        self.assertEqual(document["headers"]["content-type"], "text/html")
        self.assertEqual(document["headers"]["content-length"], "9")

        self.assertEqual(listing["status"], 200)
        self.assertIn('<A NAME="b.txt" HREF="b.txt">', listing["body"])

        self.assertEqual(script["status"], 200)
        self.assertEqual(script["headers"]["content-type"], "text/plain; charset=UTF-8")
        self.assertEqual(script["headers"]["set-cookie"], ["sid=abc; Path=/"])
        self.assertEqual(script["body"], "caf\u00e9 GET\n")
        self.assertEqual(post["body"], "caf\u00e9 POST\na=1&b=2")

        self.assertEqual(login["status"], 303)
        self.assertEqual(login["headers"]["location"], self.url("/a.html"))
        self.assertEqual(login["headers"]["set-cookie"], ["session=" + "z" * 300 + "; Path=/; HttpOnly"])

    def test_body_of_unknown_length_is_refused(self):
        self.root.write("cgi-bin/app", f"#!/bin/sh\ntouch {self.root.file('ran')}\necho\n", 0o755)
        self.root.start_listener()
        stream = ("new ReadableStream({start(c) { c.enqueue(new TextEncoder().encode('x=1')); c.close(); }})")
        script = FETCH.replace("if (r.body !== undefined) init.body = r.body;",
                               f"init.body = {stream}; init.duplex = 'half';")
        run = subprocess.run([NODE, "-e", script, json.dumps([{"url": self.url("/cgi-bin/app"), "method": "POST"}])],
                             capture_output=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace"))
        self.assertEqual(json.loads(run.stdout)[0]["status"], 411)
        self.assertFalse(os.path.exists(self.root.file("ran")))


@unittest.skipIf(PHP_CGI is None, "php-cgi is not installed")
class PhpCgi(ListenerTestCase):
    SCRIPT = """#!%s
<?php
if ($_SERVER["REQUEST_METHOD"] === "POST") {
    setcookie("seen", "yes");
    echo "posted ", htmlspecialchars($_POST["name"]), " to ", $_SERVER["REQUEST_URI"], "\\n";
} else {
    echo "hello ", htmlspecialchars($_GET["name"] ?? "world"), " \\u{e9}\\n";
}
"""

    def test_get_and_a_posted_form(self):
        self.root.write("cgi-bin/hello.php", self.SCRIPT % PHP_CGI, 0o755)
        got = self.root.get("/cgi-bin/hello.php?name=%3Cdi%3E")
        self.assertEqual(got.status, 200, got.raw[:300])
        self.assertEqual(got.header("Content-type"), "text/html; charset=UTF-8")
        self.assertEqual(got.body.decode("utf-8"), "hello &lt;di&gt; \u00e9\n")

        form = b"name=Ann+Lee&x=%26"
        posted = self.root.serve(b"POST /cgi-bin/hello.php?q=1 HTTP/1.0\r\n"
                                 b"Content-type: application/x-www-form-urlencoded\r\n"
                                 b"Content-length: %d\r\n\r\n" % len(form) + form)
        self.assertEqual(posted.status, 200, posted.raw[:300])
        self.assertEqual(posted.header("Set-Cookie"), "seen=yes")
        self.assertEqual(posted.body, b"posted Ann Lee to /cgi-bin/hello.php?q=1\n")


if __name__ == "__main__":
    unittest.main()
