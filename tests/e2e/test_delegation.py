"""Rules that hold against site authors (who may write documents and
per-directory access files where the operator allows overrides) and against
clients: the operator's sections below an author's file, methods a <Limit
block does not name, listing header and readme files, script sources,
redirect targets, include bounds, login timing, header names and password
lines. Each runs the real binary on one connection."""

import os
import re
import socket
import struct
import time
import unittest

from harness import CLOSED_ROOT, ServerTestCase, credentials, hashed_line, limit, section


class DelegationTestCase(ServerTestCase):
    def configure(self, text):
        self.root.write("conf/access.cnf", CLOSED_ROOT + text)


class OperatorSectionsBelowAuthorFiles(DelegationTestCase):
    """An author's file in docs/ reaches the levels below it only where the
    operator gave them nothing of their own."""

    def test_deeper_sections_win(self):
        docs = self.root.docs
        self.root.write("conf/passwd", "staff:staffpass\n")
        self.root.write("docs/authors", "bob:mine\n")
        self.root.write("docs/users/private/index.html", "staff page\n")
        page = 'x<!--#exec cmd="echo ran" -->'
        for user in ("bob", "other"):
            self.root.write(f"docs/users/{user}/page.shtml", page)
        self.configure(
            section(docs, "Options Includes\nAllowOverride All") +
            section(docs + "/users/bob", "Options Indexes\nAllowOverride None") +
            section(docs + "/users/private",
                    f"AuthType Basic\nAuthName Staff\nAuthUserFile {self.root.file('conf/passwd')}\n"
                    "AllowOverride None\n" + limit("GET", "require valid-user")))
        not_found = "localhost authorization: user bob not found"
        self.expect_log(re.escape(not_found))
        cases = [
            # docs/htaccess, bob's htaccess, request, credentials, status, body or logged reason
            ("Options All\n", None, "/users/bob/page.shtml", None, 200, page.encode()),
            ("# a comment\n", "Options All\n", "/users/bob/page.shtml", None, 200, page.encode()),
            (f"AuthUserFile {self.root.file('docs/authors')}\n", None, "/users/private/", "bob:mine", 401,
             not_found),
            # Where the operator set nothing deeper, the author's file holds.
            ("Options All\n", None, "/users/other/page.shtml", None, 200, b"xran\n"),
            (f"AuthUserFile {self.root.file('docs/authors')}\n", None, "/users/private/", "staff:staffpass", 200,
             b"staff page\n"),
        ]
        for upper, own, path, user, status, expected in cases:
            with self.subTest(upper=upper, own=own, path=path, user=user):
                self.root.write("docs/htaccess", upper)
                self.root.write("docs/users/bob/htaccess", own or "")
                before = len(self.root.error_messages())
                response = self.root.get(path, credentials(user) if user else "")
                self.assertEqual(response.status, status)
                if isinstance(expected, bytes):
                    self.assertEqual(response.body, expected)
                    self.assertEqual(self.root.error_messages()[before:], [])
                else:
                    self.assertEqual(self.root.error_messages()[before:], [expected])



class WriteMethodsUnderPostRules(DelegationTestCase):
    def test_put_and_delete_need_the_post_credentials(self):
        self.root.write("conf/passwd", "bob:builder\n")
        self.root.write("docs/s.cgi", "#!/bin/sh\necho 'Content-type: text/plain'\necho\n"
                                      "echo \"$REQUEST_METHOD user=$REMOTE_USER\"\n", 0o755)
        self.configure(section(self.root.docs,
                               f"Options execCGI\nAllowOverride None\nAuthType Basic\nAuthName Staff\n"
                               f"AuthUserFile {self.root.file('conf/passwd')}\n" +
                               limit("GET POST", "require valid-user")))
        cases = [
            # method, credentials, status, body
            ("PUT", None, 401, None),
            ("DELETE", None, 401, None),
            ("POST", None, 401, None),
            ("PUT", "bob:builder", 200, b"PUT user=bob\n"),
            ("DELETE", "bob:builder", 200, b"DELETE user=bob\n"),
        ]
        for method, user, status, body in cases:
            with self.subTest(method=method, user=user):
                response = self.root.serve(f"{method} /s.cgi HTTP/1.0\r\nContent-length: 5\r\n" +
                                           (credentials(user) if user else "") + "\r\nhello", shut_write=True)
                self.assertEqual(response.status, status)
                if body is not None:
                    self.assertEqual(response.body, body)
                else:
                    self.assertEqual(response.header("WWW-Authenticate"), 'Basic realm="Staff"')



class LoginTiming(DelegationTestCase):
    def test_unknown_user_costs_what_a_known_one_does(self):
        """A slow hash (bcrypt at cost 12, a few hundred milliseconds) makes
        the difference plain: without a stand-in hash the unknown name is
        answered in a millisecond. The fastest of three tries each is
        compared, with a wide margin for a busy machine."""
        self.root.write("conf/passwd", "ann:plain\n" + hashed_line("carol", "sing", cost=12) + "\n")
        self.root.write("docs/private/index.html", "x")
        self.configure(section(self.root.docs + "/private",
                               f"AllowOverride None\nAuthType Basic\nAuthName Staff\n"
                               f"AuthUserFile {self.root.file('conf/passwd')}\n" + limit("GET", "require valid-user")))
        self.expect_log(r"localhost authorization: user (carol: password mismatch|zed not found)")

        def fastest(user_password):
            times = []
            for _ in range(3):
                start = time.monotonic()
                self.assertEqual(self.root.get("/private/", credentials(user_password)).status, 401)
                times.append(time.monotonic() - start)
            return min(times)

        known, unknown = fastest("carol:wrong"), fastest("zed:wrong")
        self.assertGreater(known, 0.05)
        self.assertGreater(unknown, known / 2, f"unknown name {unknown:.3f} s, known name {known:.3f} s")



class WeakPasswordLines(DelegationTestCase):
    def test_lines_without_a_password_and_old_hashes(self):
        des = "abNANd1rDfiNc"                          # "secret" under the DES form
        md5 = "$1$saltsalt$9xy1btjgzLYfb7hivXtC//"     # "secret" under the $1$ form
        self.root.write("conf/passwd", f"carol:\ndave\ndes:{des}\nmd5:{md5}\n")
        self.root.write("docs/private/index.html", "in\n")
        self.configure(section(self.root.docs + "/private",
                               f"AllowOverride None\nAuthType Basic\nAuthName Staff\n"
                               f"AuthUserFile {self.root.file('conf/passwd')}\n" + limit("GET", "require valid-user")))
        cases = [
            # user:password, status
            ("carol:", 401),
            ("carol", 401),
            ("dave:", 401),
            ("dave", 401),
            ("des:secret", 200),
            (f"des:{des}", 401),
            ("md5:secret", 200),
            (f"md5:{md5}", 401),
        ]
        for user_password, status in cases:
            with self.subTest(credentials=user_password):
                before = len(self.root.error_messages())
                response = self.root.get("/private/", credentials(user_password))
                self.assertEqual(response.status, status)
                user = user_password.split(":")[0]
                if status == 200:
                    self.assertEqual(response.body, b"in\n")
                else:
                    reason = f"localhost authorization: user {user}: password mismatch"
                    self.assertEqual(self.root.error_messages()[before:], [reason])
                    self.expect_log(re.escape(reason))



class HeaderNamesForScripts(DelegationTestCase):
    def test_names_with_underscores_are_not_passed(self):
        self.root.write("docs/env.cgi", "#!/bin/sh\necho 'Content-type: text/plain'\necho\n"
                                        "echo \"[$HTTP_X_FORWARDED_FOR] [$HTTP_MY_NAME]\"\n", 0o755)
        self.configure(section(self.root.docs, "Options execCGI\nAllowOverride None"))
        cases = [
            # header lines, output
            ("X-Forwarded-For: 10.0.0.1\r\n", b"[10.0.0.1] []\n"),
            ("X-Forwarded-For: 10.0.0.1\r\nX_Forwarded_For: 6.6.6.6\r\n", b"[10.0.0.1] []\n"),
            ("X_Forwarded_For: 6.6.6.6\r\n", b"[] []\n"),
            ("My_Name: x\r\nMy-Name: y\r\n", b"[] [y]\n"),
        ]
        for headers, output in cases:
            with self.subTest(headers=headers):
                self.assertEqual(self.root.get("/env.cgi", headers).body, output)



class RedirectTargets(DelegationTestCase):
    def test_rest_of_the_path_never_changes_the_host(self):
        self.root.write("conf/srm.cnf", f"DocumentRoot {self.root.docs}\nRedirect /go http://localhost\n"
                                        "Redirect /in http://localhost/in\n")
        cases = [
            ("/go@evil.example/x", "http://localhost/@evil.example/x"),
            ("/go.evil.example/", "http://localhost/.evil.example/"),
            ("/go:81/", "http://localhost/:81/"),
            ("/go/x", "http://localhost/x"),
            ("/go", "http://localhost"),
            ("/in.x", "http://localhost/in.x"),
        ]
        for path, location in cases:
            with self.subTest(path=path):
                response = self.root.get(path)
                self.assertEqual(response.status, 302)
                self.assertEqual(response.header("Location"), location)



class ListingHeaderAndReadme(DelegationTestCase):
    def test_only_admitted_files_of_the_directory_are_shown(self):
        docs = self.root.docs
        self.root.write("secret", "SECRET\n")
        self.root.write("docs/h/x", "")
        self.root.write("docs/h/NOTE", "note text\n")
        os.symlink(self.root.file("secret"), os.path.join(docs, "h", "LINKED"))
        self.root.write("docs/h/s.cgi", "#!/bin/sh\necho ran\n", 0o755)
        secret, note = b"<PRE>\nSECRET\n</PRE>\n", b"<PRE>\nnote text\n</PRE>\n"
        denied = section(docs + "/h/NOTE*", limit("GET", "deny from all"))
        cases = [
            # options of docs, access-file line, extra section, the file's text, shown
            ("Indexes", "HeaderName ../../secret", "", secret, False),
            ("Indexes", "HeaderName NOTE", "", note, True),
            ("Indexes", "ReadmeName LINKED", "", secret, False),
            ("Indexes FollowSymLinks", "ReadmeName LINKED", "", secret, True),
            ("Indexes", "ReadmeName NOTE", denied, note, False),
            ("Indexes", "HeaderName NOTE", denied, note, False),
            ("Indexes", "ReadmeName NOTE", "", note, True),
            ("Indexes", "ReadmeName s.cgi", "", b"echo ran", False),  # a script's source
        ]
        for options, line, extra, text, shown in cases:
            with self.subTest(options=options, line=line, extra=extra):
                self.root.write("docs/h/htaccess", "IndexOptions FancyIndexing\n" + line + "\n")
                self.configure(section(docs, f"Options {options}\nAllowOverride Indexes") + extra)
                response = self.root.get("/h/")
                self.assertEqual(response.status, 200)
                self.assertEqual(text in response.body, shown)
                if line.startswith("HeaderName"):
                    self.assertEqual(b"<H1>Index of /h/</H1>" in response.body, not shown)
                else:
                    self.assertEqual(response.body.endswith(b"<HR>\n" + text + b"</BODY>"), shown)
                    self.assertEqual(response.body.endswith(b"</PRE></BODY>"), not shown)


class ScriptSources(DelegationTestCase):
    def test_a_type_made_by_an_access_file_is_never_sent_as_source(self):
        script = "#!/bin/sh\necho 'Content-type: text/plain'\necho\necho ran\n"
        self.root.write("docs/perl/t.pl", script, 0o755)
        self.root.write("docs/perl/htaccess", "AddType application/x-httpd-cgi .pl\n")
        denied = (f"quillsrv: access to {self.root.docs}/perl/t.pl failed for localhost, "
                  "reason: client denied by server configuration")
        self.expect_log(re.escape(denied))
        cases = [
            # options, status, body, logged
            ("Indexes", 403, None, denied),
            ("Indexes execCGI", 200, b"ran\n", None),
        ]
        for options, status, body, logged in cases:
            with self.subTest(options=options):
                self.configure(section(self.root.docs, f"Options {options}\nAllowOverride All"))
                before = len(self.root.error_messages())
                response = self.root.get("/perl/t.pl")
                self.assertEqual(response.status, status)
                self.assertNotIn(b"#!/bin/sh", response.raw)
                if body is not None:
                    self.assertEqual(response.body, body)
                self.assertEqual(self.root.error_messages()[before:], [logged] if logged else [])



class IncludeBounds(DelegationTestCase):
    ERROR_TEXT = b"[an error occurred while processing this directive]"

    def setUp(self):
        super().setUp()
        self.root.write("conf/srm.cnf", f"DocumentRoot {self.root.docs}\n")
        self.configure(section(self.root.docs, "Options Includes\nAllowOverride All"))
        self.expect_log(r"quillsrv: more than 1000 includes for one request in .*",
                        r"quillsrv: includes nested too deeply in .*/self.shtml",
                        r"unable to include (self.shtml|missing) in parsed file .*")

    def timed_get(self, path):
        start = time.monotonic()
        response = self.root.get(path)
        return response, time.monotonic() - start

    def test_flat_includes_stop_at_the_bound(self):
        """20,000 includes of one file below an access file: the first 1,000
        are made, then the error text once and one log line."""
        self.root.write("docs/part.html", "p\n")
        self.root.write("docs/htaccess", "<Limit GET>\norder deny,allow\ndeny from all\nallow from localhost\n"
                                         "</Limit>\nAddDescription \"a part\" part.html\n")
        self.root.write("docs/many.shtml", '<!--#include file="part.html" -->' * 20000 + "end\n")
        response, seconds = self.timed_get("/many.shtml")
        self.assertEqual(response.status, 200)
        self.assertEqual(response.body, b"p\n" * 1000 + self.ERROR_TEXT + b"end\n")
        self.assertEqual(self.root.error_messages(),
                         [f"quillsrv: more than 1000 includes for one request in {self.root.docs}/many.shtml"])
        self.assertLess(seconds, 5, f"one request took {seconds:.1f} s")

    def test_a_page_that_includes_itself_twice(self):
        self.root.write("docs/self.shtml", 'x<!--#include file="self.shtml" --><!--#include file="self.shtml" -->')
        response, seconds = self.timed_get("/self.shtml")
        self.assertEqual(response.status, 200)
        log = self.root.error_log()
        self.assertEqual(log.count("more than 1000 includes"), 1)
        self.assertLess(len(log), 300000, f"{len(log)} bytes of error log")
        self.assertLess(seconds, 5, f"one request took {seconds:.1f} s")

    def leave_after_the_header(self, document, reset):
        """Requests `document`, reads the header block and leaves: with a
        reset, or with a close that only a later send can tell from a
        client that still reads."""
        client, server = self.root.connect_pair()
        process = self.root.spawn(server)
        try:
            client.settimeout(30)
            client.sendall(b"GET /%s HTTP/1.0\r\n\r\n" % document.encode())
            head = b""
            while b"\r\n\r\n" not in head:
                data = client.recv(4096)
                self.assertTrue(data, "the header never came")
                head += data
            if reset:
                client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        finally:
            client.close()
        process.communicate(timeout=30)

    def test_document_stops_when_the_client_has_gone(self):
        """Nothing is written (errmsg ""), so no write can fail: the server
        sees the reset connection itself."""
        self.root.write("docs/quiet.shtml", '<!--#config errmsg="" --><!--#exec cmd="sleep 1" -->' +
                        '<!--#include file="missing" -->' * 1200)
        self.configure(section(self.root.docs, "Options Includes execCGI\nAllowOverride None"))
        self.leave_after_the_header("quiet.shtml", reset=True)
        self.assertEqual([m for m in self.root.error_messages() if m.startswith("unable to include")], [])

    def test_document_stops_soon_after_a_client_that_closed(self):
        text = '<!--#echo var="DOCUMENT_NAME" -->' * 100_000
        self.root.write("docs/talk.shtml", '<!--#exec cmd="sleep 1" -->' + text)
        self.configure(section(self.root.docs, "Options Includes execCGI\nAllowOverride None"))
        self.leave_after_the_header("talk.shtml", reset=False)
        # The first send after the close draws the reset: the document stops
        # long before it could fill the response pipe (64 KB).
        logged = int(self.root.access_lines()[-1].rsplit(" ", 1)[1])
        self.assertLess(logged, 16384)

    def test_a_client_that_only_ended_its_sending_gets_the_whole_document(self):
        self.root.write("docs/part.html", "p\n")
        text = '[<!--#echo var="DOCUMENT_NAME" -->|<!--#include file="part.html" -->]' * 200
        self.root.write("docs/whole.shtml", '<!--#exec cmd="sleep 1" -->' + text + "end\n")
        self.configure(section(self.root.docs, "Options Includes execCGI\nAllowOverride None"))
        response = self.root.get("/whole.shtml", shut_write=True)
        self.assertEqual(response.body, b"[whole.shtml|p\n]" * 200 + b"end\n")


if __name__ == "__main__":
    unittest.main()
