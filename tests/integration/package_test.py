"""The Debian package as a user installs it: built by CPack from the build folder, unpacked into a
scratch root (dpkg -x), its desktop entry and metainfo checked by the desktop's own validators,
and the installed program started on a private desktop, where its window is found by the class
that the desktop entry names."""

import configparser
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ROOT, Desktop, Program, wait_for  # noqa: E402

BUILD = os.environ.get("VIDLARK_BUILD_DIR", os.path.join(ROOT, "build"))
CPACK = os.environ.get("VIDLARK_CPACK", "cpack")

with open(os.path.join(ROOT, "manifest", "app.json"), encoding="utf-8") as f:
    MANIFEST = json.load(f)
IDENTIFIER = MANIFEST["identifier"]


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vidlark-package.")
        out = subprocess.run([CPACK, "-G", "DEB", "-B", os.path.join(cls.dir, "out"),
                              "--config", os.path.join(BUILD, "CPackConfig.cmake")],
                             cwd=BUILD, capture_output=True, text=True, timeout=600)
        if out.returncode != 0:
            shutil.rmtree(cls.dir, ignore_errors=True)
            raise AssertionError(f"cpack failed:\n{out.stdout}\n{out.stderr}")
        cls.deb = os.path.join(cls.dir, "out", f"vidlark_{MANIFEST['version']}_amd64.deb")
        cls.root = os.path.join(cls.dir, "root")
        subprocess.run(["dpkg", "-x", cls.deb, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.root, "usr", *parts)

    def entry(self):
        parser = configparser.ConfigParser(interpolation=None)
        parser.optionxform = str
        parser.read(self.path("share", "applications", IDENTIFIER + ".desktop"), encoding="utf-8")
        return parser["Desktop Entry"]

    def test_the_package_depends_on_what_the_program_links_and_runs(self):
        depends = subprocess.run(["dpkg-deb", "-f", self.deb, "Depends"], capture_output=True,
                                 text=True, check=True).stdout
        names = [d.strip().split(" ")[0] for d in depends.split(",")]
        for needed in ("ffmpeg", "curl", "libwebkit2gtk-4.1-0", "libgtk-3-0",
                       "libayatana-appindicator3-1", "libpulse0", "libcurl4", "libsodium23"):
            self.assertIn(needed, names, depends)
        self.assertEqual(subprocess.run(["dpkg-deb", "-f", self.deb, "Package", "Version"],
                                        capture_output=True, text=True).stdout.split(),
                         ["Package:", "vidlark", "Version:", MANIFEST["version"]])

    def test_desktop_entry_metainfo_and_icons_as_the_desktop_reads_them(self):
        desktop_file = self.path("share", "applications", IDENTIFIER + ".desktop")
        metainfo = self.path("share", "metainfo", IDENTIFIER + ".metainfo.xml")
        for argv in (["desktop-file-validate", desktop_file],
                     ["appstreamcli", "validate", "--no-net", metainfo]):
            with self.subTest(tool=argv[0]):
                r = subprocess.run(argv, capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        entry = self.entry()
        self.assertEqual(entry["Name"], MANIFEST["productName"])
        self.assertEqual(entry["Comment"], MANIFEST["description"])
        self.assertEqual(entry["Categories"], "AudioVideo;Video;Recorder;")
        self.assertEqual(entry["Icon"], IDENTIFIER)
        self.assertTrue(os.access(self.path("bin", entry["Exec"].split()[0]), os.X_OK))
        for size in (32, 128, 256):
            with self.subTest(size=size):
                icon = self.path("share", "icons", "hicolor", f"{size}x{size}", "apps",
                                 IDENTIFIER + ".png")
                self.assertEqual(png_size(icon), (size, size))

    def test_the_installed_program_opens_its_window_under_the_entry_s_class(self):
        desktop = Desktop()
        self.addCleanup(desktop.close)
        app = Program(desktop, "installed", program=self.path("bin", "vidlark"))
        self.addCleanup(app.stop)
        main = wait_for(lambda: desktop.windows_named(MANIFEST["productName"]), timeout=60,
                        what="the installed program's window")[0]
        wm_class = desktop.x(["xprop", "-id", main, "WM_CLASS"])
        classes = [c.strip().strip('"') for c in wm_class.split("=", 1)[1].split(",")]
        self.assertIn(self.entry()["StartupWMClass"], classes, wm_class)
        app.proc.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait_exit(), 0, app.log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
