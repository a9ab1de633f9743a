#!/usr/bin/python3
"""Build-time steps for the embedded boot screen.

font OUT_DIR CACHE_DIR  take the pinned Instrument Sans package from npm (scripts/npm_fetch.py:
                        integrity-checked, cached in CACHE_DIR), check that the font carries the
                        width and weight axes, and write OUT_DIR/InstrumentSans.woff2 and
                        OUT_DIR/OFL.txt
csp INDEX_HTML OUT_H    write the boot screen's content security policy, admitting its inline
                        script by its sha256, as a C++ header
"""
import base64
import hashlib
import io
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
import npm_fetch  # noqa: E402

PACKAGE = "@fontsource-variable/instrument-sans"
VERSION = "5.3.0"
INTEGRITY = ("sha512-u4gKbDBTNFGkg997tfQn3eHOhHuquWUFTRT/rwzuKtrxX5P2ekfs2x+LgBPP4P32+cC+vUwF1Cr+"
             "IdRoPQbrGw==")
# The Latin subset of the upright face with both axes (the "wdth" file holds wdth and wght).
FONT_MEMBER = "package/files/instrument-sans-latin-wdth-normal.woff2"
LICENCE_MEMBER = "package/LICENSE"
AXES = {"wdth": (75.0, 100.0), "wght": (400.0, 700.0)}


def fail(message):
    sys.stderr.write("build_assets: " + message + "\n")
    sys.exit(1)


def fetch_font(out_dir, cache_dir):
    os.makedirs(out_dir, exist_ok=True)
    spec = PACKAGE + "@" + VERSION
    try:
        path = npm_fetch.fetch(spec, INTEGRITY, cache_dir)
        members = npm_fetch.read_members(path, lambda n: n in (FONT_MEMBER, LICENCE_MEMBER))
        font = npm_fetch.member(members, FONT_MEMBER, path)
        licence = npm_fetch.member(members, LICENCE_MEMBER, path)
    except (npm_fetch.FetchError, OSError) as e:
        fail(str(e))

    from fontTools.ttLib import TTFont  # python3-fonttools, python3-brotli
    axes = {a.axisTag: (a.minValue, a.maxValue) for a in TTFont(io.BytesIO(font))["fvar"].axes}
    for tag, span in AXES.items():
        if axes.get(tag) != span:
            fail(FONT_MEMBER + " lacks the " + tag + " axis " + str(span) + ": " + str(axes))
    if b"SIL Open Font License" not in licence:
        fail(LICENCE_MEMBER + " is not the SIL Open Font License")
    npm_fetch.write_if_changed(os.path.join(out_dir, "InstrumentSans.woff2"), font)
    npm_fetch.write_if_changed(os.path.join(out_dir, "OFL.txt"), licence)


def write_csp(index_html, out_h):
    with open(index_html, "rb") as f:
        page = f.read()
    scripts = re.findall(rb"<script>(.*?)</script>", page, re.S)
    if not scripts:
        fail(index_html + " has no inline script")
    hashes = " ".join("'sha256-" + base64.b64encode(hashlib.sha256(s).digest()).decode() + "'"
                      for s in scripts)
    csp = ("default-src 'none'; script-src 'self' " + hashes + "; style-src 'self' 'unsafe-inline'; "
           "img-src 'self' data:; font-src 'self'; connect-src 'none'; base-uri 'none'; "
           "form-action 'none'; frame-ancestors 'none'")
    text = ("// Generated from web/index.html by web/build_assets.py. Do not edit.\n#pragma once\n\n"
            "namespace tavlo {\ninline constexpr const char* BOOT_SCREEN_CSP =\n    \"" + csp +
            "\";\n}  // namespace tavlo\n")
    old = open(out_h).read() if os.path.exists(out_h) else None
    if old != text:
        with open(out_h, "w") as f:
            f.write(text)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "font":
        fetch_font(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 4 and sys.argv[1] == "csp":
        write_csp(sys.argv[2], sys.argv[3])
    else:
        fail("usage: build_assets.py font OUT_DIR CACHE_DIR | csp INDEX_HTML OUT_H")
