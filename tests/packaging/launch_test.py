"""Tavlo started from its desktop entry (gio launch, as a launcher does) in a real X session with a
window manager: the window carries the entry's class and Tavlo's icon. Runs inside
tests/window/e2e/x-session.sh; leaves a screenshot in build/packaging-test/launch/."""
import configparser
import os
import re
import signal
import subprocess
import time
import unittest

from support import APP_ID, install_moved, run, scratch, temp_home

DEADLINE = 120  # seconds; only an upper bound for a busy machine, every wait ends on its event


def wait_for(what, probe):
    """Polls probe until it gives something true; fails naming what was awaited."""
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        got = probe()
        if got:
            return got
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def xprop(*args):
    done = run(["xprop"] + list(args))
    return done.stdout.decode() if done.returncode == 0 else ""


def tavlo_window():
    for wid in re.findall(r"0x[0-9a-f]+", xprop("-root", "_NET_CLIENT_LIST")):
        if "tavlo" in xprop("-id", wid, "WM_CLASS").lower():
            return wid
    return None


def icons(wid):
    """{(width, height): [ARGB pixels]} of the window's _NET_WM_ICON."""
    text = xprop("-id", wid, "-notype", "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON")
    if "=" not in text:
        return {}
    values = [int(v) for v in re.findall(r"\d+", text.split("=", 1)[1])]
    out, at = {}, 0
    while at + 2 <= len(values):
        w, h = values[at], values[at + 1]
        out[(w, h)] = values[at + 2:at + 2 + w * h]
        at += 2 + w * h
    return out


def alive(pid):
    """Whether pid runs (a zombie counts as ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return not f.read().rsplit(") ", 1)[1].startswith("Z")
    except OSError:
        return False


def rgb(argb):
    return ((argb >> 16) & 255, (argb >> 8) & 255, argb & 255)


class Launch(unittest.TestCase):

    def test_launches_with_its_icon(self):
        self.assertTrue(os.environ.get("DISPLAY"), "run inside x-session.sh")
        app = install_moved("launch")
        out = scratch("launch-shot")
        home = temp_home()
        os.makedirs(os.path.join(home, "run"), mode=0o700)
        entry_path = os.path.join(app, "share/applications/%s.desktop" % APP_ID)
        env = dict(os.environ, HOME=home, XDG_DATA_DIRS=os.path.join(app, "share") + ":/usr/share",
                   XDG_DATA_HOME=os.path.join(home, ".local/share"),
                   XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_RUNTIME_DIR=os.path.join(home, "run"),
                   PATH=os.path.join(app, "bin") + ":/usr/bin:/bin", SHELL="/bin/sh",
                   TAVLO_WORKSPACE=os.path.join(home, "Tavlo"))
        for name in ("TAVLO_NODE", "TAVLO_BIN", "TAVLO_SERVER_DIR", "TAVLO_DESKTOP_CHECK"):
            env.pop(name, None)
        log_path = os.path.join(out, "app.log")
        with open(log_path, "wb") as log:
            launched = subprocess.run(["gio", "launch", entry_path], env=env, stdout=log,
                                      stderr=subprocess.STDOUT, timeout=60)
        self.assertEqual(launched.returncode, 0)

        wid = wait_for("the Tavlo window", tavlo_window)
        pid = int(wait_for("its _NET_WM_PID", lambda: re.findall(
            r"= (\d+)", xprop("-id", wid, "_NET_WM_PID")))[0])
        try:
            # Started by GIO from the entry, on the bundled Node.js, and up to the Studio.
            with open("/proc/%d/environ" % pid, "rb") as f:
                self.assertIn(b"\0GIO_LAUNCHED_DESKTOP_FILE_PID=%d\0" % pid, f.read())

            def studio_ready():
                with open(log_path, "rb") as f:
                    return b"Studio at http://127.0.0.1:" in f.read()

            wait_for("the studio server's ready line", studio_ready)
            with open(log_path) as f:
                self.assertIn(os.path.join(app, "share/tavlo/tools/node/bin/node"), f.read())

            # The window's class is the entry's StartupWMClass, so a dock matches the two.
            entry = configparser.ConfigParser(interpolation=None)
            entry.optionxform = str
            entry.read(entry_path)
            wm_class = re.findall(r'"([^"]*)"', xprop("-id", wid, "WM_CLASS"))
            self.assertEqual(wm_class[-1], entry["Desktop Entry"]["StartupWMClass"])

            # The window's icon is Tavlo's mark: the lamp's cream at the centre, violet tile
            # around it, transparent corners.
            got = wait_for("the window's icon", lambda: icons(wid))
            n = max(w for w, _ in got)
            self.assertGreaterEqual(n, 32, sorted(got))
            pixels = got[(n, n)]
            centre, tile, corner = pixels[n // 2 * n + n // 2], pixels[n // 4 * n + n // 2], pixels[0]
            self.assertGreater(min(rgb(centre)), 200, rgb(centre))
            r, g, b = rgb(tile)
            self.assertTrue(b > 200 and r < b and g < r, rgb(tile))
            self.assertEqual(corner >> 24, 0)

            # A picture of the whole screen: the title bar shows the icon.
            # Taken once the page has painted (the window is one flat colour before).
            content = os.path.join(out, "content.png")

            def painted():
                run(["import", "-window", wid, content], check=True)
                return int(run(["identify", "-format", "%k", content]).stdout or 0) > 20

            wait_for("the page to paint", painted)
            shot = os.path.join(out, "desktop-launch.png")
            run(["import", "-window", "root", shot], check=True)
            print("screenshot:", shot)
        finally:
            os.kill(pid, signal.SIGTERM)
            wait_for("Tavlo to end", lambda: not alive(pid))


if __name__ == "__main__":
    unittest.main()
