"""The .deb on a fresh Debian 12 root: apt installs it with only the dependencies it declares,
the self-check passes on the bundled Node.js (the root has no other), both tools run, and a purge
leaves nothing behind.

The root is made once by mmdebstrap from the package sources this machine's apt uses and kept as
a tarball in the build folder (build/cleanroom/), keyed by those sources. The downloaded .debs and
apt's package lists are kept there too, so a later run downloads only what changed."""
import glob
import hashlib
import os
import shutil
import unittest

from support import BUILD, NODE_VERSION, clip, png_sizes, run

CACHE = os.path.join(BUILD, "cleanroom")
SUITE = "bookworm"


def host_sources():
    """The host's apt sources: (file names, their bytes), in a stable order."""
    files = sorted(glob.glob("/etc/apt/sources.list.d/*.sources") +
                   glob.glob("/etc/apt/sources.list.d/*.list"))
    if os.path.isfile("/etc/apt/sources.list") and os.path.getsize("/etc/apt/sources.list") > 0:
        files.insert(0, "/etc/apt/sources.list")
    return files


def base_tarball():
    """The cached minimal root (variant apt: the essential packages and apt), made when missing."""
    sources = host_sources()
    key = hashlib.sha256()
    for f in sources:
        with open(f, "rb") as data:
            key.update(f.encode() + b"\0" + data.read())
    key.update(SUITE.encode())
    tarball = os.path.join(CACHE, "base-%s-%s.tar" % (SUITE, key.hexdigest()[:16]))
    if os.path.isfile(tarball):
        return tarball
    for old in glob.glob(os.path.join(CACHE, "base-*.tar")):
        os.unlink(old)
    partial = tarball + ".partial"
    run(["mmdebstrap", "--variant=apt", "--mode=root", "--format=tar", SUITE, partial] + sources,
        check=True, timeout=1800)
    os.rename(partial, tarball)
    return tarball


class CleanRoom(unittest.TestCase):

    def setUp(self):
        os.makedirs(CACHE, exist_ok=True)
        self.root = os.path.join(CACHE, "root")
        shutil.rmtree(self.root, ignore_errors=True)
        os.makedirs(self.root)
        run(["tar", "-xf", base_tarball(), "-C", self.root], check=True)
        shutil.copy("/etc/resolv.conf", os.path.join(self.root, "etc/resolv.conf"))
        self.archives = os.path.join(CACHE, "apt-archives")
        self.lists = os.path.join(CACHE, "apt-lists")
        os.makedirs(os.path.join(self.archives, "partial"), exist_ok=True)
        os.makedirs(os.path.join(self.lists, "partial"), exist_ok=True)

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def in_root(self, argv, timeout=1200):
        """argv run in the root (chroot) with /proc, /dev and the apt caches mounted in a private
        mount namespace: the mounts end with the command."""
        r = self.root
        mounts = ("mount -t proc proc '{r}/proc' && mount --rbind /dev '{r}/dev' && "
                  "mount --bind '{a}' '{r}/var/cache/apt/archives' && "
                  "mount --bind '{l}' '{r}/var/lib/apt/lists' && ").format(
                      r=r, a=self.archives, l=self.lists)
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "LANG": "C.UTF-8",
               "DEBIAN_FRONTEND": "noninteractive", "TMPDIR": "/tmp"}
        return run(["unshare", "-m", "sh", "-c", mounts + 'exec chroot "$0" "$@"', r] + argv,
                   env=env, timeout=timeout)

    def ok(self, done):
        self.assertEqual(done.returncode, 0, done.stdout[-2000:].decode(errors="replace") +
                         done.stderr[-4000:].decode(errors="replace"))
        return done

    def test_deb_on_fresh_debian(self):
        debs = glob.glob(os.path.join(BUILD, "packaging-test", "deb", "tavlo_*.deb"))
        self.assertEqual(len(debs), 1, debs)
        shutil.copy(debs[0], os.path.join(self.root, "tmp"))
        deb = "/tmp/" + os.path.basename(debs[0])
        video = clip(os.path.join(self.root, "tmp"))
        before = self.files()

        self.ok(self.in_root(["apt-get", "update", "-q"]))
        # No fsync per file: the root is thrown away after the test (saves about a minute here).
        self.ok(self.in_root(["apt-get", "install", "-y", "-q", "--no-install-recommends",
                              "-o", "Dpkg::Options::=--force-unsafe-io", deb]))
        # Nothing but the bundled Node.js in this root.
        self.assertNotEqual(self.in_root(["sh", "-c", "command -v node || command -v nodejs"])
                            .returncode, 0)

        done = self.ok(self.in_root(["env", "TAVLO_DESKTOP_CHECK=1", "SHELL=/bin/sh",
                                     "tavlo-desktop"], timeout=300))
        self.assertTrue(done.stdout.decode().endswith("check: passed\n"), done.stdout)
        self.assertIn("[desktop] node %s (/opt/tavlo/share/tavlo/tools/node/bin/node)" %
                      NODE_VERSION, done.stderr.decode())

        clip_in_root = "/tmp/" + os.path.basename(video)
        done = self.ok(self.in_root(["mattecut", clip_in_root, "0", "1", '{"kind":"person"}',
                                     "{}"]))
        frames = png_sizes(done.stdout)
        self.assertEqual((len(frames), set(frames)), (10, {(320, 240)}))
        done = self.ok(self.in_root(["boxfollow", clip_in_root, "0", "2", "0.5",
                                     '{"kind":"box","at":1,"x":0.3,"y":0.3,"w":0.2,"h":0.2}']))
        lines = done.stdout.decode().splitlines()
        self.assertTrue(lines and all(line.startswith(("{", "lost")) for line in lines), lines)
        self.assertTrue(lines[0].startswith('{"t":1.0,'), lines)

        # A purge takes everything the package put there.
        self.ok(self.in_root(["apt-get", "purge", "-y", "-q", "tavlo"]))
        left = [f for f in self.files() - before if "tavlo" in f.lower()]
        self.assertEqual(left, [])
        self.assertFalse(os.path.exists(os.path.join(self.root, "opt/tavlo")))

    def files(self):
        """Every path in the root outside the caches and the virtual file systems."""
        out = set()
        skip = {"proc", "dev", "sys", "var/cache/apt/archives", "var/lib/apt/lists"}
        for folder, dirs, names in os.walk(self.root):
            rel = os.path.relpath(folder, self.root)
            dirs[:] = [d for d in dirs if os.path.normpath(os.path.join(rel, d)) not in skip]
            out.update(os.path.normpath(os.path.join(rel, n)) for n in names + dirs)
        return out


if __name__ == "__main__":
    unittest.main()
