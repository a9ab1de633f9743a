"""The installed application folder, moved away from where it was installed: its layout, the
self-check on the bundled Node.js, both tools, and the desktop files."""
import configparser
import fnmatch
import os
import re
import unittest

from support import (APP_ID, BUILD, ICON_SIZES, NODE_VERSION, PROGRAMS, clip, install_moved,
                     png_size, png_sizes, run, scratch, temp_home, without_system_node)


class MovedFolder(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.app = install_moved("folder")

    def path(self, relative):
        return os.path.join(self.app, relative)

    def test_layout(self):
        tools = "share/tavlo/tools/"
        expected = [(os.path.join("bin", p), "program") for p in PROGRAMS] + [
            ("share/tavlo/server/bin/tavlo-mcp.mjs", "program"),
            (tools + "node/bin/node", "program"),
            (tools + "node/LICENSE", "file"),
            (tools + "mattecut", "link ../../../bin/mattecut"),
            (tools + "boxfollow", "link ../../../bin/boxfollow"),
            (tools + "models/selfie.onnx", "file"),
            (tools + "models/isnet.onnx", "file"),
            (tools + "models/blazeface.onnx", "file"),
            (tools + "models/face-full.onnx", "file"),
            (tools + "models/face-mesh.onnx", "file"),
            (tools + "models/nanodet.onnx", "file"),
            ("share/applications/%s.desktop" % APP_ID, "file"),
            ("share/metainfo/%s.metainfo.xml" % APP_ID, "file"),
            ("share/icons/hicolor/scalable/apps/%s.svg" % APP_ID, "file"),
            ("share/doc/tavlo/copyright", "file"),
            ("share/doc/tavlo/node/LICENSE", "file"),
            ("share/doc/tavlo/font/OFL.txt", "file"),
            ("share/doc/tavlo/models/NOTICE.txt", "file"),
            ("share/doc/tavlo/models/LICENSE.apache-2.0.txt", "file"),
            ("share/doc/tavlo/models/LICENSE.mit-human-models.txt", "file"),
            ("share/doc/tavlo/models/LICENSE.onnxruntime.txt", "file"),
            ("share/doc/tavlo/models/ThirdPartyNotices.onnxruntime.txt", "file"),
            ("lib/tavlo/libonnxruntime.so.1", "file"),
        ]
        for relative, kind in expected:
            with self.subTest(relative):
                p = self.path(relative)
                if kind.startswith("link "):
                    self.assertTrue(os.path.islink(p), "not a link")
                    self.assertEqual(os.readlink(p), kind[5:])
                    self.assertTrue(os.path.isfile(p), "dangling link")
                else:
                    self.assertTrue(os.path.isfile(p) and not os.path.islink(p))
                    self.assertGreater(os.path.getsize(p), 0)
                    self.assertEqual(os.access(p, os.X_OK), kind == "program")
        # The models exist once: nothing model-like anywhere but the tools folder.
        for folder, _, files in os.walk(self.app):
            for name in files:
                if name.endswith(".onnx"):
                    self.assertEqual(folder, self.path(tools + "models"))

    def test_copyright_covers_what_ships(self):
        # Every file outside our own programs and data has its own stanza (not just "Files: *"),
        # and every licence text a stanza names is in the documentation folder.
        doc = self.path("share/doc/tavlo")
        with open(os.path.join(doc, "copyright")) as f:
            text = f.read()
        patterns = [p for line in text.splitlines() if line.startswith("Files:")
                    for p in line.split()[1:] if p != "*"]
        theirs = ["lib", "share/tavlo/tools/node", "share/tavlo/tools/models"]
        for top in theirs:
            for folder, _, files in os.walk(self.path(top)):
                for name in files:
                    relative = os.path.relpath(os.path.join(folder, name), self.app)
                    with self.subTest(relative):
                        self.assertTrue([p for p in patterns if fnmatch.fnmatch(relative, p)])
        named = re.findall(r"\b((?:node|font|models)/[\w.-]+\w)", text)
        self.assertIn("models/LICENSE.onnxruntime.txt", named)
        for relative in named:
            with self.subTest(relative):
                self.assertTrue(os.path.isfile(os.path.join(doc, relative)))

    def test_nothing_points_into_the_build_tree(self):
        for program in PROGRAMS:
            with self.subTest(program):
                dynamic = run(["readelf", "-d", self.path("bin/" + program)], check=True).stdout
                for line in dynamic.decode().splitlines():
                    if "RPATH" in line or "RUNPATH" in line:
                        self.assertNotIn(BUILD, line)
                        self.assertNotIn("/work/", line)

    def test_self_check_takes_the_bundled_node(self):
        home = temp_home()
        env = {"TAVLO_DESKTOP_CHECK": "1", "HOME": home, "TMPDIR": home, "SHELL": "/bin/sh",
               "PATH": "/usr/bin:/bin"}
        argv = [self.path("bin/tavlo-desktop")]
        hidden = without_system_node(argv, home)
        done = run(hidden or argv, env=env, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout.decode() + done.stderr.decode())
        self.assertTrue(done.stdout.decode().endswith("check: passed\n"), done.stdout)
        said = "[desktop] node %s (%s), server %s," % (
            NODE_VERSION, self.path("share/tavlo/tools/node/bin/node"),
            self.path("share/tavlo/server"))
        self.assertIn(said, done.stderr.decode())

    def test_tools_run_from_the_folder_as_from_the_build(self):
        folder = scratch("folder-tools")
        video = clip(folder)
        runs = [
            ("mattecut", [video, "0", "1", '{"kind":"person"}', '{}']),
            ("mattecut", [video, "0", "0.2", '{"kind":"box","x":0.2,"y":0.2,"w":0.5,"h":0.5}',
                          '{"feather":0}']),
            ("boxfollow", [video, "0", "2", "0.2", '{"kind":"box","at":1,"x":0.3,"y":0.3,'
                                                   '"w":0.2,"h":0.2}']),
            ("boxfollow", [video, "0", "1", "0.5", '{"kind":"face","at":0.5}']),
        ]
        env = {k: v for k, v in os.environ.items() if k != "TV_MODELS"}
        for tool, args in runs:
            with self.subTest(tool=tool, args=args):
                want = run([os.path.join(BUILD, "bin", tool)] + args, env=env)
                for place in ("bin/" + tool, "share/tavlo/tools/" + tool):
                    got = run([self.path(place)] + args, env=env)
                    self.assertEqual((got.returncode, got.stderr), (want.returncode, want.stderr),
                                     place)
                    self.assertEqual(got.stdout, want.stdout, place)
                if tool == "mattecut":
                    self.assertEqual(want.returncode, 0, want.stderr)
                    frames = png_sizes(want.stdout)
                    self.assertGreater(len(frames), 0)
                    self.assertEqual(set(frames), {(320, 240)})
        # A missing model names the folder it was looked for in.
        os.rename(self.path("share/tavlo/tools/models"), self.path("share/tavlo/tools/gone"))
        try:
            got = run([self.path("bin/mattecut")] + runs[0][1], env=env)
        finally:
            os.rename(self.path("share/tavlo/tools/gone"), self.path("share/tavlo/tools/models"))
        self.assertEqual(got.returncode, 1)
        self.assertIn(self.path("share/tavlo/tools/models").encode(), got.stderr)

    def test_desktop_entry_and_metainfo_validate(self):
        desktop = self.path("share/applications/%s.desktop" % APP_ID)
        metainfo = self.path("share/metainfo/%s.metainfo.xml" % APP_ID)
        done = run(["desktop-file-validate", desktop])
        self.assertEqual((done.returncode, done.stdout + done.stderr), (0, b""))
        done = run(["appstreamcli", "validate", "--no-net", metainfo])
        self.assertEqual(done.returncode, 0, done.stdout.decode() + done.stderr.decode())
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(desktop)
        e = entry["Desktop Entry"]
        self.assertEqual((e["Name"], e["Exec"], e["Icon"], e["Categories"], e["StartupNotify"]),
                         ("Tavlo", "tavlo-desktop", APP_ID, "AudioVideo;Video;AudioVideoEditing;",
                          "true"))
        with open(metainfo) as f:
            text = f.read()
        with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
            version = [line.split("=", 1)[1].strip() for line in f
                       if line.startswith("CMAKE_PROJECT_VERSION:")][0]
        self.assertIn('<release version="%s"' % version, text)

    def test_icons_at_every_size(self):
        for size in ICON_SIZES:
            with self.subTest(size):
                png = self.path("share/icons/hicolor/%dx%d/apps/%s.png" % (size, size, APP_ID))
                self.assertEqual(png_size(png), (size, size))


if __name__ == "__main__":
    unittest.main()
