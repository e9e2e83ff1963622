"""Checks on the page files themselves; they need no browser."""

import os
import re


def read(page_dir, name):
    with open(os.path.join(page_dir, name), encoding="utf-8") as f:
        return f.read()


def test_nothing_from_the_network(page_dir):
    for name in ("index.html", "app.js", "style.css"):
        text = read(page_dir, name)
        found = re.findall(r"(?:https?:|wss?:|ftp:)?//[\w.-]+\.\w", text)
        found = [f for f in found if not f.startswith("//")]
        assert not found, "%s refers to %s" % (name, found)
        assert "@import" not in text, name + " imports a style sheet"
    urls = re.findall(r"url\(([^)]*)\)", read(page_dir, "style.css"))
    assert [u.strip("\"'") for u in urls] == ["cover.png"], "style.css loads %s" % urls


def test_no_dynamic_code(page_dir):
    script = read(page_dir, "app.js")
    for banned in ("eval(", "new Function", "setTimeout(\"", "setTimeout('", "document.write", "import("):
        assert banned not in script, "app.js uses " + banned
    html = read(page_dir, "index.html")
    assert not re.search(r"<script(?![^>]*\bsrc=)[^>]*>", html), "index.html has an inline script"
    assert not re.search(r"\son\w+\s*=", html), "index.html has an inline event handler"
    assert "javascript:" not in html, "index.html has a javascript: address"


def test_cover_is_1280_by_720_rgb(page_dir):
    with open(os.path.join(page_dir, "cover.png"), "rb") as f:
        data = f.read(33)
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR", "cover.png is not a PNG"
    width, height = int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")
    depth, colour = data[24], data[25]
    assert (width, height, depth, colour) == (1280, 720, 8, 2), \
        "cover.png is %dx%d, depth %d, colour type %d" % (width, height, depth, colour)
