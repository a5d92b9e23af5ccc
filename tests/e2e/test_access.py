"""Access control: host rules under the three order rules, per-directory
access files, options, symbolic links and Basic authentication, run by the
real binary on one connection each. The client is 127.0.0.1, named
localhost."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import CLOSED_ROOT, PASSWD_TOOL, ServerTestCase, credentials, hashed_line, limit, section

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO = os.path.join(HERE, "..", "..", "demo")

DATE = re.compile(rb"Date: [A-Z][a-z]+day, \d\d-[A-Z][a-z]{2}-\d\d \d\d:\d\d:\d\d GMT\r\n")
STANDARD = b"Date: D\r\nServer: QUILLSRV 1.04\r\nMIME-version: 1.0\r\n"
DENIED = r"quillsrv: access to .* failed for localhost, reason: client denied by server configuration"


class AccessTestCase(ServerTestCase):
    def configure(self, text):
        self.root.write("conf/access.cnf", CLOSED_ROOT + text)


class HostRules(AccessTestCase):
    expected_log = [DENIED]

    def test_order_rules(self):
        self.root.write("docs/a.html", "page\n")
        cases = [
            # order, allow list, deny list, status
            ("deny,allow", "localhost", "all", 200),          # the name's suffix
            ("deny,allow", "host", "all", 200),
            ("deny,allow", "127.0.0", "all", 200),            # the address's prefix
            ("deny,allow", "other.test 10.", "all", 403),
            ("deny,allow", "", "127.0.0.1", 403),
            ("deny,allow", "", "", 200),                      # neither: allowed stays
            ("allow,deny", "all", "127.0", 403),
            ("allow,deny", "localhost", "other.test", 200),
            ("allow,deny", "127.0.0.1", "localhost", 403),    # both: deny wins
            ("allow,deny", "", "", 200),
            ("mutual-failure", "127.0.0.1", "", 200),
            ("mutual-failure", "other.test", "", 403),
            ("mutual-failure", "localhost", "127", 403),
            ("mutual-failure", "", "", 403),                  # neither: refused
        ]
        for order, allow, deny, status in cases:
            with self.subTest(order=order, allow=allow, deny=deny):
                rules = f"order {order}\n" + (f"allow from {allow}\n" if allow else "") + \
                        (f"deny from {deny}\n" if deny else "")
                self.configure(section(self.root.docs, limit("GET", rules.strip())))
                response = self.root.get("/a.html")
                self.assertEqual(response.status, status)
                if status == 403:
                    self.assertIn(b"Your client does not have permission to get URL /a.html from this server.",
                                  response.body)
                    self.assertEqual(self.root.error_messages()[-1],
                                     f"quillsrv: access to {self.root.docs}/a.html failed for localhost, "
                                     "reason: client denied by server configuration")

    def test_rules_hold_for_their_methods(self):
        self.root.write("docs/a.html", "page\n")
        self.configure(section(self.root.docs, limit("PUT POST DELETE", "deny from all")))
        self.assertEqual(self.root.get("/a.html").status, 200)
        self.assertEqual(self.root.get("/a.html", method="HEAD").status, 200)

    def test_wildcard_section(self):
        self.root.write("docs/team/private/a.html", "x")
        self.root.write("docs/team/public/a.html", "x")
        self.configure(section(self.root.docs + "/*/private/*", limit("GET", "deny from all")))
        self.assertEqual(self.root.get("/team/private/a.html").status, 403)
        self.assertEqual(self.root.get("/team/private/").status, 403)
        self.assertEqual(self.root.get("/team/public/a.html").status, 200)


class DirectoryFiles(AccessTestCase):
    expected_log = [DENIED]

    def test_access_file_of_a_directory(self):
        self.root.write("docs/sub/a.html", "x")
        self.root.write("docs/sub/htaccess", "<Limit GET>\ndeny from all\n</Limit>\n")
        self.root.write("docs/b.html", "x")
        self.configure(section(self.root.docs, "AllowOverride Limit"))
        self.assertEqual(self.root.get("/sub/a.html").status, 403)
        self.assertEqual(self.root.get("/b.html").status, 200)

    def test_override_violation_is_a_500_page(self):
        self.root.write("docs/sub/a.html", "x")
        access_file = self.root.write("docs/sub/htaccess", "AuthName Inner\nOptions Indexes\n")
        self.configure(section(self.root.docs, "AllowOverride AuthConfig Limit"))
        response = self.root.get("/sub/a.html")
        self.assertEqual(response.status, 500)
        self.assertEqual(response.exit_status, 1)
        message = ("quillsrv: syntax error or override violation in access control file "
                   f"{access_file}, reason: override violation")
        self.assertEqual(self.root.error_messages(), [message])
        self.expect_log(re.escape(message))

    def test_syntax_error_is_a_500_page(self):
        self.root.write("docs/a.html", "x")
        access_file = self.root.write("docs/htaccess", "<Limit GET>\norder allow, deny\n</Limit>\n")
        self.configure(section(self.root.docs, "AllowOverride All"))
        self.assertEqual(self.root.get("/a.html").status, 500)
        message = ("quillsrv: syntax error or override violation in access control file "
                   f"{access_file}, reason: Unknown order.")
        self.assertEqual(self.root.error_messages(), [message])
        self.expect_log(re.escape(message))

    def test_upper_file_still_applies_below_allow_override_none(self):
        self.root.write("docs/up/sub/page.html", "x")
        self.root.write("docs/up/htaccess", "<Limit GET>\ndeny from all\n</Limit>\n")
        self.configure(section(self.root.docs, "AllowOverride All") +
                       section(self.root.docs + "/up/sub", "Options None\nAllowOverride None"))
        self.assertEqual(self.root.get("/up/sub/page.html").status, 403)

    def test_closed_level_never_reads_its_file(self):
        self.root.write("docs/closed/a.html", "x")
        self.root.write("docs/closed/htaccess", "this would be a syntax error\n")
        self.root.write("docs/closed/deeper/htaccess", "Options None\n")
        self.root.write("docs/closed/deeper/b.html", "x")
        self.configure(section(self.root.docs, "AllowOverride All") +
                       section(self.root.docs + "/closed", "AllowOverride None"))
        self.assertEqual(self.root.get("/closed/a.html").status, 200)
        self.assertEqual(self.root.get("/closed/deeper/b.html").status, 200)

    def test_directory_named_without_trailing_slash(self):
        self.root.write("docs/sub/index.html", "x")
        self.configure(section(self.root.docs + "/sub", limit("GET", "deny from all")))
        response = self.root.get("/sub")  # refused, not redirected
        self.assertEqual(response.status, 403)
        self.configure(section(self.root.docs, "AllowOverride Limit"))
        self.root.write("docs/sub/htaccess", "<Limit GET>\ndeny from all\n</Limit>\n")
        self.assertEqual(self.root.get("/sub").status, 403)

    def test_options_gate_listings(self):
        self.root.write("docs/files/a.txt", "x")
        self.expect_log(r"quillsrv: access to .*/files/ failed for localhost, "
                        r"reason: file permissions deny server access")
        # No Options line keeps the options of "/", which are None.
        cases = [("Options Indexes", 200), ("Options Includes execCGI", 403), ("", 403)]
        for options, status in cases:
            with self.subTest(options=options):
                self.configure(section(self.root.docs, options + "\nAllowOverride None"))
                self.assertEqual(self.root.get("/files/").status, status)
        self.configure(section(self.root.docs, "AllowOverride Options"))
        self.root.write("docs/files/htaccess", "Options None\n")
        self.assertEqual(self.root.get("/files/").status, 403)

    def test_parsed_document_includes_many_files(self):
        """Each include evaluates access again and re-reads the access files:
        the section table grows without a limit."""
        self.root.write("conf/srm.cnf", f"DocumentRoot {self.root.docs}\nAddType text/x-server-parsed-html .shtml\n")
        self.root.write("docs/part.html", "p\n")
        self.root.write("docs/htaccess",
                        "<Limit GET>\norder deny,allow\ndeny from all\nallow from localhost\n</Limit>\n")
        self.root.write("docs/many.shtml", '<!--#include file="part.html" -->' * 80)
        self.configure(section(self.root.docs, "Options Includes\nAllowOverride All"))
        response = self.root.get("/many.shtml")
        self.assertEqual(response.status, 200)
        self.assertEqual(response.body, b"p\n" * 80)


class SymbolicLinks(AccessTestCase):
    def setUp(self):
        super().setUp()
        self.root.write("docs/real/page.html", "linked page\n")
        os.symlink(os.path.join(self.root.docs, "real"), os.path.join(self.root.docs, "linked"))

    def test_options_decide(self):
        reason = (f"quillsrv: access to {self.root.docs}/linked/page.html failed for localhost, "
                  "reason: symbolic link not allowed")
        self.expect_log(re.escape(reason))
        cases = [
            ("Options Indexes", 403),
            ("Options None", 403),
            ("Options FollowSymLinks", 200),
            ("Options All", 200),
            ("Options SymLinksIfOwnerMatch", 200),  # the test made link and target
            ("", 403),                              # no Options line: those of "/"
        ]
        for options, status in cases:
            with self.subTest(options=options):
                self.configure(section(self.root.docs, options + "\nAllowOverride None"))
                response = self.root.get("/linked/page.html")
                self.assertEqual(response.status, status)
                if status == 200:
                    self.assertEqual(response.body, b"linked page\n")
                else:
                    self.assertEqual(self.root.error_messages()[-1], reason)
        self.assertEqual(self.root.get("/real/page.html").status, 200)

    def test_linked_index_file(self):
        self.expect_log(r"quillsrv: access to .*/d/index.html failed for localhost, reason: symbolic link not allowed")
        os.makedirs(os.path.join(self.root.docs, "d"))
        os.symlink(os.path.join(self.root.docs, "real", "page.html"), os.path.join(self.root.docs, "d", "index.html"))
        self.configure(section(self.root.docs, "Options Indexes\nAllowOverride None"))
        self.assertEqual(self.root.get("/d/").status, 403)
        self.configure(section(self.root.docs, "Options Indexes FollowSymLinks\nAllowOverride None"))
        self.assertEqual(self.root.get("/d/").body, b"linked page\n")

    def test_linked_scripts_and_included_files(self):
        self.expect_log(r"quillsrv: access to .*/cgi-bin/linked.cgi failed for localhost, reason: symbolic link not allowed",
                        r"unable to include linked.txt in parsed file .*/page.shtml")
        script = "#!/bin/sh\necho 'Content-type: text/plain'\necho\necho ran\n"
        self.root.write("cgi-bin/real.cgi", script, 0o755)
        os.symlink(self.root.file("cgi-bin/real.cgi"), self.root.file("cgi-bin/linked.cgi"))
        os.symlink(os.path.join(self.root.docs, "real", "page.html"), os.path.join(self.root.docs, "linked.txt"))
        self.root.write("docs/page.shtml", '[<!--#include file="linked.txt" -->]')
        self.root.write("conf/srm.cnf", f"DocumentRoot {self.root.docs}\nScriptAlias /cgi-bin/ {self.root.path}/cgi-bin/\n")
        self.configure(section(self.root.docs, "Options Includes\nAllowOverride None") +
                       section(self.root.path + "/cgi-bin", "Options None\nAllowOverride None"))
        self.assertEqual(self.root.get("/cgi-bin/real.cgi").body, b"ran\n")
        self.assertEqual(self.root.get("/cgi-bin/linked.cgi").status, 403)
        self.assertEqual(self.root.get("/page.shtml").body,
                         b"[[an error occurred while processing this directive]]")

    def test_owner_mismatch(self):
        if os.geteuid() != 0:
            self.skipTest("changing a link's owner needs root")
        os.lchown(os.path.join(self.root.docs, "linked"), 4242, -1)
        self.expect_log(r"quillsrv: access to .* failed for localhost, reason: symbolic link not allowed")
        self.configure(section(self.root.docs, "Options SymLinksIfOwnerMatch\nAllowOverride None"))
        self.assertEqual(self.root.get("/linked/page.html").status, 403)
        self.configure(section(self.root.docs, "Options SymLinksIfOwnerMatch FollowSymLinks\nAllowOverride None"))
        self.assertEqual(self.root.get("/linked/page.html").status, 200)


class BasicAuthentication(AccessTestCase):
    def setUp(self):
        super().setUp()
        self.root.write("docs/private/index.html", "secret page\n")
        self.root.write("docs/private/env.cgi", "#!/bin/sh\necho 'Content-type: text/plain'\necho\n"
                                                "echo \"user=$REMOTE_USER type=$AUTH_TYPE\"\n", 0o755)
        self.root.write("conf/passwd", "\n".join([
            "# users",
            "bob:builder",
            "Mary Ann:lamb",
            "dave:pa:ss",
            hashed_line("carol", "sing"),
            hashed_line("erin", "dance", "sha512"),
            "bob:second",
        ]) + "\n")
        self.root.write("conf/group", "staff: bob\nother: dave\nstaff: carol erin\n")

    def protect(self, requires, extra=""):
        self.configure(section(self.root.docs, "AllowOverride None") + section(
            self.root.docs + "/private",
            "Options execCGI\nAuthType Basic\nAuthName Staff Only\n"
            f"AuthUserFile {self.root.file('conf/passwd')}\nAuthGroupFile {self.root.file('conf/group')}\n" +
            extra + limit("GET", "\n".join("require " + r for r in requires))))

    def test_challenge(self):
        self.protect(["valid-user"])
        response = self.root.get("/private/")
        self.assertEqual(response.exit_status, 1)
        self.assertEqual(DATE.sub(b"Date: D\r\n", response.raw),
                         b"HTTP/1.0 401 Unauthorized\r\n" + STANDARD +
                         b"Content-type: text/html\r\nWWW-Authenticate: Basic realm=\"Staff Only\"\r\n\r\n"
                         b"<HEAD><TITLE>Authorization Required</TITLE></HEAD>\n"
                         b"<BODY><H1>Authorization Required</H1>\nBrowser not authentication-capable or \n"
                         b"authentication failed.\n</BODY>\n")
        self.assertEqual(self.root.error_messages(), [])
        self.assertRegex(self.root.access_lines()[-1], r'^localhost - - \[.*\] "GET /private/ HTTP/1.0" 401 -$')

    def test_outcomes(self):
        cases = [
            # user:password, require lines, status, logged reason
            ("bob:builder", ["valid-user"], 200, None),
            ("carol:sing", ["valid-user"], 200, None),              # a bcrypt hash
            ("erin:dance", ["user erin"], 200, None),               # a SHA-512 hash
            ("dave:pa:ss", ["user dave"], 200, None),
            ("Mary Ann:lamb", ['user "Mary Ann" bob'], 200, None),
            ("bob:builder", ['user "Mary Ann" bob'], 200, None),
            ("erin:dance", ["group staff"], 200, None),             # the second staff line
            ("dave:pa:ss", ["group staff", "valid-user"], 200, None),
            ("zed:x", ["valid-user"], 401, "user zed not found"),
            ("bob:second", ["valid-user"], 401, "user bob: password mismatch"),
            ("carol:Sing", ["valid-user"], 401, "user carol: password mismatch"),
            ("dave:pa:ss", ["user bob", "group staff"], 401, "user dave denied"),
            ("bob:builder", ["users bob"], 401, "require not followed by user or group"),
        ]
        for user_password, requires, status, reason in cases:
            with self.subTest(credentials=user_password, requires=requires):
                self.protect(requires)
                before = len(self.root.error_messages())
                response = self.root.get("/private/", credentials(user_password))
                self.assertEqual(response.status, status)
                user = user_password.split(":")[0]
                self.assertIn(f" - {user} [", self.root.access_lines()[-1])
                if status == 200:
                    self.assertEqual(response.body, b"secret page\n")
                    self.assertEqual(len(self.root.error_messages()), before)
                else:
                    self.assertEqual(self.root.error_messages()[before:], [f"localhost authorization: {reason}"])
                    self.expect_log(re.escape(f"localhost authorization: {reason}"))

    def test_configuration_faults(self):
        self.expect_log(r"localhost authorization: .*", r"quillsrv: need .*", r"Unknown authorization method .*",
                        r"quillsrv: authorization required for .*")
        private = self.root.docs + "/private/"
        cases = [
            ("AuthType Basic\nAuthName Staff\n", "Basic", 500, [f"quillsrv: need AuthUserFile for {private}"]),
            ("AuthType Basic\nAuthName Staff\nAuthUserFile /u\n", "basic", 401,
             ["localhost authorization: type mismatch"]),
            ("AuthName Staff\n", "Basic", 500, [f"quillsrv: authorization required for {private} but not configured"]),
            ("AuthType Digest\nAuthName Staff\n", "Basic", 500,
             [f"localhost authorization: unknown authorization type Digest for {private}",
              "Unknown authorization method Digest"]),
            ("AuthType Basic\n", "Basic", 500, [f"quillsrv: need AuthName for {private}"]),
        ]
        for settings, scheme, status, logged in cases:
            with self.subTest(settings=settings, scheme=scheme):
                self.configure(section(self.root.docs, "AllowOverride None") +
                               section(self.root.docs + "/private", settings + limit("GET", "require valid-user")))
                before = len(self.root.error_messages())
                header = credentials("bob:builder").replace("Basic", scheme, 1)
                self.assertEqual(self.root.get("/private/", header).status, status)
                self.assertEqual(self.root.error_messages()[before:], logged)

    def test_group_without_group_file(self):
        reason = f"localhost authorization: group required for {self.root.docs}/private/, bad groupfile"
        self.expect_log(re.escape(reason))
        self.protect(["group staff", "valid-user"])
        self.root.write("conf/group", "")
        os.remove(self.root.file("conf/group"))
        self.assertEqual(self.root.get("/private/", credentials("bob:builder")).status, 401)
        self.assertEqual(self.root.error_messages(), [reason])

    def test_scripts_see_the_user_and_type(self):
        self.protect(["valid-user"])
        response = self.root.get("/private/env.cgi", credentials("carol:sing"))
        self.assertEqual(response.status, 200)
        self.assertEqual(response.body, b"user=carol type=Basic\n")
        self.configure(section(self.root.docs, "Options execCGI\nAllowOverride None"))
        self.root.write("docs/open.cgi", "#!/bin/sh\necho 'Content-type: text/plain'\necho\n"
                                         "echo \"user=${REMOTE_USER-unset} type=${AUTH_TYPE-unset}\"\n", 0o755)
        self.assertEqual(self.root.get("/open.cgi").body, b"user=unset type=unset\n")

    def test_access_file_requires_authentication(self):
        self.configure(section(self.root.docs, "AllowOverride AuthConfig Limit"))
        self.root.write("docs/private/htaccess",
                        f"AuthType Basic\nAuthName Inner Circle\nAuthUserFile {self.root.file('conf/passwd')}\n"
                        "<Limit GET>\nrequire user bob\n</Limit>\n")
        self.assertEqual(self.root.get("/private/").header("WWW-Authenticate"), 'Basic realm="Inner Circle"')
        self.assertEqual(self.root.get("/private/", credentials("bob:builder")).status, 200)


def spellings(directory, name):
    """Other spellings of the URL path /directory/name (name "" for the
    directory itself), by what they hold."""
    tail = "/" + name
    rows = [
        ("dot at the front", f"/./{directory}{tail}"),
        ("dot in the middle", f"/{directory}/.{tail}"),
        ("%2e", f"/%2e/{directory}{tail}"),
        ("%2E", f"/{directory}/%2E{tail}"),
        ("encoded slash", f"/{directory}%2F{name}"),
        ("doubled slashes", f"//{directory}//{name}"),
        ("dot and doubled slash", f"/.//{directory}{tail}"),
        ("parent through a sibling", f"/public/../{directory}{tail}"),
        ("encoded parent through a sibling", f"/public/%2e%2E/{directory}{tail}"),
        ("mixture", f"//./public/%2E././/{directory}/%2e/{name}"),
    ]
    if not name:
        rows.append(("dot at the end", f"/{directory}/."))
    return rows


class Spellings(AccessTestCase):
    """Every spelling of a path meets the rules of its one canonical form."""
    expected_log = [r"quillsrv: access to .* failed for localhost, reason: "
                    r"(client denied by server configuration|symbolic link not allowed)"]

    def test_every_spelling_answers_as_the_plain_one(self):
        docs = self.root.docs
        for directory in ("private", "denied", "local", "real", "public"):
            self.root.write(f"docs/{directory}/index.html", f"{directory} index\n")
        self.root.write("docs/public/page.html", "public page\n")
        self.root.write("docs/list/a.txt", "x")
        script = "#!/bin/sh\necho 'Content-type: text/plain'\necho\necho \"info=$PATH_INFO\"\n"
        self.root.write("docs/run/s.cgi", script, 0o755)
        self.root.write("docs/noexec/s.cgi", script, 0o755)
        self.root.write("docs/local/htaccess", "<Limit GET>\ndeny from all\n</Limit>\n")
        os.symlink(os.path.join(docs, "real"), os.path.join(docs, "linked"))
        # Inside the document tree, where a spelling that missed the alias
        # would send the script's text as a document.
        self.root.write("docs/cgi-bin/run", "#!/bin/sh\necho 'Content-type: text/plain'\necho\necho ran\n", 0o755)
        self.root.write("conf/passwd", "bob:builder\n")
        self.root.write("conf/srm.cnf", f"DocumentRoot {docs}\nScriptAlias /cgi-bin/ {docs}/cgi-bin/\n"
                        "AddType application/x-httpd-cgi .cgi\n")
        self.configure(
            section(docs, "Options Indexes\nAllowOverride Limit") +
            section(docs + "/run", "Options execCGI") +
            section(docs + "/private", "AuthType Basic\nAuthName Staff\n"
                    f"AuthUserFile {self.root.file('conf/passwd')}\n" + limit("GET", "require valid-user")) +
            section(docs + "/denied", limit("GET", "deny from all")))

        targets = [
            # guard, directory, name, status of the plain spelling, its body
            ("Basic authentication", "private", "", 401, None),
            ("host deny", "denied", "", 403, None),
            ("per-directory file", "local", "", 403, None),
            ("symbolic link", "linked", "", 403, None),
            ("script directory", "cgi-bin", "run", 200, b"ran\n"),
            ("document-tree script", "run", "s.cgi/extra", 200, b"info=/extra\n"),
            ("script without execCGI", "noexec", "s.cgi", 403, None),
            ("listing", "list", "", 200, None),
            ("public directory", "public", "", 200, b"public index\n"),
            ("public document", "public", "page.html", 200, b"public page\n"),
        ]
        for guard, directory, name, status, body in targets:
            plain = self.root.get(f"/{directory}/{name}")
            self.assertEqual(plain.status, status, guard)
            if body is not None:
                self.assertEqual(plain.body, body, guard)
            for spelling, path in spellings(directory, name):
                with self.subTest(guard=guard, spelling=spelling, path=path):
                    response = self.root.get(path)
                    self.assertEqual(response.status, plain.status)
                    self.assertEqual(response.body, plain.body)
                    self.assertEqual(response.header("WWW-Authenticate"), plain.header("WWW-Authenticate"))
                    self.assertEqual(response.header("Content-type"), plain.header("Content-type"))
        # The transfer log keeps each request line as it was received.
        self.assertIn('"GET /./private/ HTTP/1.0" 401', self.root.access_log())

    def test_a_directory_named_without_slash_is_sent_to_its_canonical_url(self):
        self.root.write("docs/public/index.html", "x")
        self.configure(section(self.root.docs, "AllowOverride None"))
        for path in ("/./public", "//public", "/other/../public", "/public/./"):
            with self.subTest(path=path):
                response = self.root.get(path)
                if path.endswith("/"):
                    self.assertEqual(response.status, 200)
                else:
                    self.assertEqual(response.status, 302)
                    # The port is the connection's own.
                    self.assertRegex(response.header("Location"), r"^http://localhost:\d+/public/$")

    def test_included_files_and_scripts_meet_the_rules(self):
        docs = self.root.docs
        self.expect_log(r"unable to include .* in parsed file .*", r"invalid CGI ref .* in .*")
        self.root.write("conf/srm.cnf", f"DocumentRoot {docs}\nScriptAlias /cgi-bin/ {docs}/cgi-bin/\n")
        self.root.write("docs/denied/secret.txt", "secret\n")
        self.root.write("docs/cgi-bin/run", "#!/bin/sh\necho 'Content-type: text/plain'\necho\necho ran\n", 0o755)
        self.root.write("docs/page.shtml",
                        '<!--#include file="./denied/secret.txt" -->|'
                        '<!--#include file=".//denied/secret.txt" -->|'
                        '<!--#include virtual="/./denied/secret.txt" -->|'
                        '<!--#include virtual="//denied//secret.txt" -->|'
                        '<!--#exec cgi="//cgi-bin/run" -->|'
                        '<!--#exec cgi="/./cgi-bin/./run" -->')
        self.configure(section(docs, "Options Includes\nAllowOverride None") +
                       section(docs + "/denied", limit("GET", "deny from all")))
        response = self.root.get("/page.shtml")
        error = b"[an error occurred while processing this directive]"
        self.assertEqual(response.body, b"|".join([error] * 4 + [b"ran\n"] * 2))


class PasswordTool(unittest.TestCase):
    """quillsrv-passwd rewrites a user file in place of the old one."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quillsrv-passwd-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_replaces_a_line_and_keeps_the_file_private(self):
        users = os.path.join(self.dir, "passwd")
        with open(users, "w") as f:
            f.write("# users\nbob:old\nann:x\n")
        os.chmod(users, 0o600)
        # A link left where the new text is written aside must not be
        # followed.
        victim = os.path.join(self.dir, "victim")
        with open(victim, "w") as f:
            f.write("keep\n")
        os.symlink(victim, users + ".new")
        subprocess.run([PASSWD_TOOL, "-m", "sha256", users, "bob"], input="new secret\n", capture_output=True,
                       text=True, timeout=30, check=True)
        with open(users) as f:
            lines = f.read().split("\n")
        self.assertEqual(lines[0], "# users")
        self.assertTrue(lines[1].startswith("bob:$5$"), lines[1])
        self.assertEqual(lines[2:], ["ann:x", ""])
        self.assertEqual(os.stat(users).st_mode & 0o777, 0o600)
        with open(victim) as f:
            self.assertEqual(f.read(), "keep\n")
        self.assertFalse(os.path.lexists(users + ".new"))

    def test_new_file_is_readable_by_owner_and_group_only(self):
        for umask in (0o022, 0o077, 0o000):
            with self.subTest(umask=oct(umask)):
                users = os.path.join(self.dir, f"passwd-{umask:o}")
                subprocess.run([PASSWD_TOOL, users, "ann"], input="secret\n", capture_output=True, text=True,
                               timeout=30, check=True, preexec_fn=lambda: os.umask(umask))
                self.assertEqual(os.stat(users).st_mode & 0o777, 0o640)

    @unittest.skipUnless(os.geteuid() == 0, "changing a file's group needs root")
    def test_replacement_keeps_the_group(self):
        users = os.path.join(self.dir, "passwd")
        with open(users, "w") as f:
            f.write("ann:x\n")
        os.chown(users, 0, 65534)
        os.chmod(users, 0o640)
        subprocess.run([PASSWD_TOOL, users, "ann"], input="secret\n", capture_output=True, text=True,
                       timeout=30, check=True)
        status = os.stat(users)
        self.assertEqual((status.st_uid, status.st_gid, status.st_mode & 0o777), (0, 65534, 0o640))


class DemoRoot(AccessTestCase):
    """The demo's own access configuration, user and group files."""

    def setUp(self):
        super().setUp()
        with open(os.path.join(DEMO, "conf", "access.cnf.in")) as f:
            self.root.write("conf/access.cnf", f.read().replace("@DEMO_ROOT@", self.root.path))
        for name in ("conf/passwd", "conf/group", "docs/private/index.html"):
            with open(os.path.join(DEMO, name), "rb") as f:
                self.root.write(name, f.read())
        self.root.write("docs/index.html", "front\n")

    def test_protected_directory(self):
        self.expect_log(r"localhost authorization: user demo: password mismatch")
        self.assertEqual(self.root.get("/private/").header("WWW-Authenticate"), 'Basic realm="quillsrv demo"')
        self.assertEqual(self.root.get("/private/", credentials("demo:wrong")).status, 401)
        response = self.root.get("/private/", credentials("demo:quill"))
        self.assertEqual(response.status, 200)
        self.assertIn(b"Private pages", response.body)
        self.assertEqual(self.root.get("/").body, b"front\n")

    def test_no_access_file_above_the_document_tree_is_read(self):
        self.root.write("htaccess", "this would end every request with a 500 page\n")
        self.root.write("docs/htaccess", "IndexIgnore *.tmp\n")  # the tree's own files are read
        self.assertEqual(self.root.get("/").status, 200)


if __name__ == "__main__":
    unittest.main()
