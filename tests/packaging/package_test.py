"""The packages CPack makes from this build: the Debian package and the per-user tarball."""
import glob
import os
import tarfile
import unittest

from support import APP_ID, BUILD, NODE_VERSION, run, scratch, temp_home, without_system_node

DEB_DIR = os.path.join(BUILD, "packaging-test", "deb")


def cpack(generator, folder):
    run(["cpack", "-G", generator, "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B",
         folder], cwd=folder, check=True, timeout=1200)


def the_deb():
    debs = glob.glob(os.path.join(DEB_DIR, "tavlo_*.deb"))
    if len(debs) != 1:
        raise AssertionError("expected one .deb in %s, found %s" % (DEB_DIR, debs))
    return debs[0]


class Deb(unittest.TestCase):

    def test_build(self):
        scratch("deb")
        cpack("DEB", DEB_DIR)
        self.assertTrue(the_deb().endswith("_%s.deb" % run(
            ["dpkg", "--print-architecture"], check=True).stdout.decode().strip()))

    def test_contents(self):
        deb = the_deb()
        listing = run(["dpkg-deb", "--contents", deb], check=True).stdout.decode()
        entries = {}
        for line in listing.splitlines():
            name = line.split(None, 5)[5]
            target = None
            if " -> " in name:
                name, target = name.split(" -> ", 1)
            entries[name.lstrip(".")] = (line[0], target)
        expected = [
            ("/opt/tavlo/bin/tavlo-desktop", "-", None),
            ("/opt/tavlo/bin/tavlo-desktop-window", "-", None),
            ("/opt/tavlo/bin/mattecut", "-", None),
            ("/opt/tavlo/bin/boxfollow", "-", None),
            ("/opt/tavlo/share/tavlo/server/bin/tavlo-mcp.mjs", "-", None),
            ("/opt/tavlo/share/tavlo/tools/node/bin/node", "-", None),
            ("/opt/tavlo/share/tavlo/tools/mattecut", "l", "../../../bin/mattecut"),
            ("/opt/tavlo/share/tavlo/tools/models/isnet.onnx", "-", None),
            ("/usr/bin/tavlo-desktop", "l", "/opt/tavlo/bin/tavlo-desktop"),
            ("/usr/bin/mattecut", "l", "/opt/tavlo/bin/mattecut"),
            ("/usr/bin/boxfollow", "l", "/opt/tavlo/bin/boxfollow"),
            ("/usr/share/applications/%s.desktop" % APP_ID, "-", None),
            ("/usr/share/metainfo/%s.metainfo.xml" % APP_ID, "-", None),
            ("/usr/share/icons/hicolor/256x256/apps/%s.png" % APP_ID, "-", None),
            ("/usr/share/icons/hicolor/scalable/apps/%s.svg" % APP_ID, "-", None),
            ("/usr/share/doc/tavlo/copyright", "-", None),
            ("/usr/share/doc/tavlo/changelog.gz", "-", None),
            ("/usr/share/doc/tavlo/node/LICENSE", "-", None),
            ("/usr/share/doc/tavlo/models/LICENSE.onnxruntime.txt", "-", None),
            ("/usr/share/doc/tavlo/models/ThirdPartyNotices.onnxruntime.txt", "-", None),
            ("/opt/tavlo/lib/tavlo/libonnxruntime.so.1", "-", None),
            ("/usr/share/man/man1/mattecut.1.gz", "-", None),
        ]
        for name, kind, target in expected:
            with self.subTest(name):
                self.assertEqual(entries.get(name), (kind, target))
        # The desktop files are under /usr/share only, once each.
        self.assertFalse([n for n in entries if n.startswith("/opt/tavlo/share/applications")])
        depends = run(["dpkg-deb", "--field", deb, "Depends"], check=True).stdout.decode()
        names = [d.split()[0] for d in depends.split(",")]
        for needed in ("libwebkit2gtk-4.1-0", "libavformat59", "libopencv-dnn406", "libatomic1"):
            self.assertIn(needed, names)
        self.assertEqual([n for n in names if n.endswith("-dev")], [])

    def test_lintian_finds_no_error(self):
        done = run(["lintian", "--fail-on", "error", "--no-tag-display-limit", "--info",
                    the_deb()], timeout=900)
        output = done.stdout.decode() + done.stderr.decode()
        print(output)
        self.assertEqual(done.returncode, 0, output)
        self.assertNotIn("\nE: ", "\n" + output)


class Tarball(unittest.TestCase):

    def test_installs_for_one_user(self):
        folder = scratch("tarball")
        cpack("TGZ", folder)
        archives = glob.glob(os.path.join(folder, "tavlo-*-linux-*.tar.gz"))
        self.assertEqual(len(archives), 1, archives)
        with tarfile.open(archives[0]) as tar:
            tops = {m.name.split("/")[0] for m in tar}
            self.assertEqual(tops, {"tavlo"})
            tar.extractall(folder)
        home = temp_home()
        env = {"HOME": home, "PATH": "/usr/bin:/bin"}
        done = run(["sh", os.path.join(folder, "tavlo", "install.sh")], env=env, check=True)
        dest = os.path.join(home, ".local/opt/tavlo")
        self.assertIn(dest, done.stdout.decode())
        entry = os.path.join(home, ".local/share/applications/%s.desktop" % APP_ID)
        with open(entry) as f:
            self.assertIn('\nExec="%s/bin/tavlo-desktop"\n' % dest, f.read())
        self.assertEqual(run(["desktop-file-validate", entry]).returncode, 0)
        self.assertTrue(os.path.isfile(os.path.join(
            home, ".local/share/icons/hicolor/48x48/apps/%s.png" % APP_ID)))

        # The installed copy runs on its own Node.js; the extracted folder is no longer needed.
        run(["rm", "-rf", os.path.join(folder, "tavlo")], check=True)
        argv = [os.path.join(dest, "bin/tavlo-desktop")]
        check_env = dict(env, TAVLO_DESKTOP_CHECK="1", SHELL="/bin/sh", TMPDIR=home)
        done = run(without_system_node(argv, home) or argv, env=check_env, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout.decode() + done.stderr.decode())
        self.assertIn("[desktop] node %s (%s/share/tavlo/tools/node/bin/node)" % (NODE_VERSION, dest),
                      done.stderr.decode())

        # Installing again replaces the folder; uninstalling removes all it added.
        with tarfile.open(archives[0]) as tar:
            tar.extractall(folder)
        run(["sh", os.path.join(folder, "tavlo", "install.sh")], env=env, check=True)
        run(["sh", os.path.join(dest, "install.sh"), "--uninstall"], env=env, check=True)
        left = [os.path.relpath(os.path.join(d, f), home) for d, _, files in os.walk(home)
                for f in files]
        left = [f for f in left if "tavlo" in f.lower()]
        self.assertEqual(left, [])
        self.assertFalse(os.path.exists(dest))


if __name__ == "__main__":
    unittest.main()
