"""What the packaging tests share: the build folder, installing it, running programs, test clips."""
import os
import shutil
import struct
import subprocess
import tempfile

BUILD = os.environ["TAVLO_BUILD_DIR"]
SOURCE = os.environ["TAVLO_SOURCE_DIR"]
APP_ID = "app.tavlo.Tavlo"
NODE_VERSION = "v26.15.0"
PROGRAMS = ("tavlo-desktop", "tavlo-desktop-window", "mattecut", "boxfollow")
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256, 512)


def run(argv, env=None, timeout=600, check=False, **kw):
    """Runs argv to its end; returns the CompletedProcess with text output."""
    done = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout, **kw)
    if check and done.returncode != 0:
        raise AssertionError("%s exited with %d:\n%s\n%s" %
                             (" ".join(argv), done.returncode, done.stdout[-4000:],
                              done.stderr[-4000:]))
    return done


def scratch(name):
    """A fresh folder in the build tree, kept after the test for a look."""
    path = os.path.join(BUILD, "packaging-test", name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def install_moved(name):
    """`cmake --install` into a folder, then the folder moved elsewhere: the moved copy's path."""
    base = scratch(name)
    first = os.path.join(base, "installed-here")
    run(["cmake", "--install", BUILD, "--prefix", first], check=True)
    moved = os.path.join(base, "moved", "tavlo")
    os.makedirs(os.path.dirname(moved))
    os.rename(first, moved)
    return moved


def clip(folder):
    """A 2 s 320x240 clip with a moving pattern, made by ffmpeg."""
    path = os.path.join(folder, "clip.mp4")
    run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=10",
         "-t", "2", "-pix_fmt", "yuv420p", path], check=True)
    return path


def png_sizes(stream):
    """(width, height) of each PNG in a back-to-back PNG stream, split at the IEND chunks."""
    sizes, at = [], 0
    while at < len(stream):
        if stream[at:at + 8] != b"\x89PNG\r\n\x1a\n":
            raise AssertionError("no PNG signature at byte %d" % at)
        at += 8
        while True:
            length, kind = struct.unpack(">I4s", stream[at:at + 8])
            if kind == b"IHDR":
                sizes.append(struct.unpack(">II", stream[at + 8:at + 16]))
            at += 12 + length
            if kind == b"IEND":
                break
    return sizes


def png_size(path):
    with open(path, "rb") as f:
        return png_sizes(f.read())[0]


def system_nodes():
    """Every node program the shell's search could reach outside the application folder."""
    dirs = ["/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"]
    dirs += [d for d in os.environ.get("PATH", "").split(":") if d.startswith("/")]
    found = []
    for d in dirs:
        node = os.path.realpath(os.path.join(d, "node"))
        if os.path.isfile(node) and node not in found:
            found.append(node)
    return found


def without_system_node(argv, folder):
    """argv wrapped so that every system node answers as version 18 (a private mount namespace),
    or None when no mount namespace can be made here."""
    if run(["unshare", "-m", "true"]).returncode != 0:
        return None
    fake = os.path.join(folder, "node18")
    with open(fake, "w") as f:
        f.write("#!/bin/sh\necho v18.19.0\n")
    os.chmod(fake, 0o755)
    mounts = "".join("mount --bind \"$0\" '%s' && " % n for n in system_nodes())
    return ["unshare", "-m", "sh", "-c", mounts + 'exec "$@"', fake] + argv


def temp_home():
    return tempfile.mkdtemp(prefix="tavlo-home-", dir=os.path.join(BUILD, "packaging-test"))
