"""The installation: programs, manual pages, systemd units and the example
server root, installed into a temporary prefix."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
BUILD = os.environ.get("QUILLSRV_BUILD") or os.path.join(SOURCE, "build")


def configuration_keywords():
    """(file, keyword) of every row of the configuration readers' keyword tables."""
    found = []
    for source, file_name in (("server_config.cc", "conf/httpd.cnf"), ("resource_config.cc", "conf/srm.cnf"),
                              ("access_config.cc", "conf/access.cnf")):
        with open(os.path.join(SOURCE, "src", "config", source)) as f:
            text = f.read()
        for table in re.findall(r"constexpr \w+ \w+_keywords\[\] = \{(.*?)\n\};", text, re.S):
            found += [(file_name, name) for name in re.findall(r'\{"(<?\w+)",', table)]
    return found


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="quillsrv-install-")
        result = subprocess.run(["cmake", "--install", BUILD, "--prefix", cls.prefix],
                                capture_output=True, timeout=120)
        if result.returncode != 0:
            raise AssertionError(result.stdout.decode() + result.stderr.decode())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def path(self, relative):
        return os.path.join(self.prefix, relative)

    def read(self, relative):
        with open(self.path(relative)) as f:
            return f.read()

    def test_programs(self):
        for name in ("quillsrv", "quillsrv-passwd"):
            with self.subTest(program=name):
                self.assertTrue(os.access(self.path("bin/" + name), os.X_OK))
        version = subprocess.run([self.path("bin/quillsrv"), "-v"], capture_output=True, timeout=30)
        self.assertTrue(version.stdout.startswith(b"QUILLSRV 1.04"))

    def test_units_name_the_installed_program(self):
        program = self.path("bin/quillsrv")
        service = self.read("lib/systemd/system/quillsrv.service")
        self.assertIn(f"ExecStart={program} -d ", service)
        self.assertIn(f"ExecStartPre={program} -d ", service)
        self.assertIn("ExecReload=/bin/kill -HUP $MAINPID", service)
        self.assertIn("KillSignal=SIGTERM", service)
        socket_unit = self.read("lib/systemd/system/quillsrv.socket")
        self.assertIn("Accept=yes", socket_unit)
        connection = self.read("lib/systemd/system/quillsrv@.service")
        self.assertRegex(connection, rf"ExecStart={re.escape(program)} -d \S+ -i 0\n")
        self.assertIn("StandardInput=socket", connection)

    def test_example_root_is_sound_where_it_was_installed(self):
        root = self.path("share/quillsrv/example")
        for relative in ("conf/httpd.cnf", "conf/srm.cnf", "conf/access.cnf", "conf/mime.typ", "docs/index.html"):
            with self.subTest(file=relative):
                self.assertTrue(os.path.isfile(os.path.join(root, relative)))
        self.assertTrue(os.access(os.path.join(root, "cgi-bin/env.cgi"), os.X_OK))
        self.assertTrue(os.path.isdir(os.path.join(root, "logs")))
        # Its paths are those of the installed copy, not of the build.
        for name in ("httpd.cnf", "srm.cnf", "access.cnf"):
            text = self.read(f"share/quillsrv/example/conf/{name}")
            self.assertNotIn(os.path.realpath(BUILD), text)
            self.assertNotIn("@", re.sub(r"webmaster@\S+", "", text))
        self.assertIn(f"DocumentRoot {root}/docs", self.read("share/quillsrv/example/conf/srm.cnf"))
        check = subprocess.run([self.path("bin/quillsrv"), "-d", root, "-t"], capture_output=True, timeout=30)
        self.assertEqual((check.returncode, check.stdout, check.stderr), (0, b"quillsrv: configuration OK\n", b""))

    @unittest.skipUnless(shutil.which("man"), "man is not installed")
    def test_manual_pages_render_without_warnings(self):
        for page, title in (("share/man/man8/quillsrv.8", "QUILLSRV(8)"),
                            ("share/man/man1/quillsrv-passwd.1", "QUILLSRV-PASSWD(1)")):
            with self.subTest(page=page):
                result = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", self.path(page)],
                                        capture_output=True, timeout=60, env={**os.environ, "MANWIDTH": "80"})
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stderr, b"")
                self.assertTrue(result.stdout.decode().startswith(title), result.stdout[:200])

    def test_every_keyword_is_documented(self):
        keywords = configuration_keywords()
        self.assertGreater(len(keywords), 40)
        manual = self.read("share/man/man8/quillsrv.8")
        with open(os.path.join(SOURCE, "README.md")) as f:
            readme = f.read()
        for file_name, keyword in keywords:
            with self.subTest(keyword=keyword, file=file_name):
                self.assertRegex(manual, rf"(?m)^\.(B|BI|BR) \"?{re.escape(keyword)}\b")
                self.assertTrue(f"`{keyword}" in readme, f"{keyword} is not in the README")


if __name__ == "__main__":
    unittest.main()
