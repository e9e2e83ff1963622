#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into corpus/<target>/.

The seeds are committed; this script says how they were made and makes them
again. Regression cases found by fuzzing are added to the corpus by hand as
files named regress-*, which this script leaves alone.
"""
import hashlib
import io
import json
import pathlib
import struct
import zipfile

HERE = pathlib.Path(__file__).resolve().parent
CORPUS = HERE / "corpus"


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def put(target: str, name: str, data):
    if isinstance(data, str):
        data = data.encode()
    path = CORPUS / target / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)


def compact(value) -> str:
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def versions():
    cases = {
        "three": "1.2.3", "four": "1.2.3.4", "zeros": "0.0.0", "largest": "4294967295.4294967295.4294967295",
        "too-large": "4294967296.0.0", "leading-zero": "01.2.3", "two-groups": "1.2", "five-groups": "1.2.3.4.5",
        "letter": "1.2.3a", "empty-group": "1..3", "empty": "", "space": " 1.2.3", "long": "1.2.3." + "0" * 27,
        "plus": "+1.2.3", "pair-numeric": "1.2.3\n1.2.10", "pair-equal": "1.2.3\n1.2.3.0", "pair-bad": "1.2\n1.2.3",
    }
    for name, text in cases.items():
        put("version", name, text)


def asset(path: str, data: bytes, cut: int = 0):
    blocks = [data[i:i + cut] for i in range(0, len(data), cut)] if cut else ([data] if data else [])
    chunks = [{"size": len(b), "hash": sha(b)} for b in blocks]
    objects = [{"size": len(data), "hash": sha(data)}] if data else []
    return {"path": path, "hash": sha(data), "chunks": chunks, "objects": objects, "size": len(data)}


def release(files, channel="stable", platform="linux", version="1.0.0"):
    return {"platform": platform, "channel": channel, "version": version, "title": "Выпуск",
            "notes": "Заметки \"в кавычках\"\n", "files": files}


def releases():
    game = b"#!/bin/sh\nexit 0\n"
    good = release([asset("talvenor.x86_64", game), asset("data/world.pak", bytes(range(256)) * 4, 300),
                    asset("empty", b"")])
    put("release", "valid", compact(good))
    put("release", "valid-pretty", json.dumps(good, indent=2))
    arrays = [good["platform"], good["channel"], good["version"], good["title"], good["notes"],
              [[f["path"], f["hash"], [[c["size"], c["hash"]] for c in f["chunks"]],
                [[o["size"], o["hash"]] for o in f["objects"]], f["size"]] for f in good["files"]]]
    put("release", "arrays", compact(arrays))
    put("release", "beta-windows", compact(release([asset("talvenor.exe", game)], "beta", "windows", "2.0.0.1")))
    case = release([asset("talvenor.x86_64", game), asset("Data/A.pak", b"a"), asset("data/a.PAK", b"b")])
    put("release", "case-collision", compact(case))
    put("release", "dot-dot", compact(release([asset("talvenor.x86_64", game), asset("a/../b", b"x")])))
    text = compact(good)
    put("release", "duplicate-key", text[:-1] + ',"version":"9.9.9"}')
    put("release", "unknown-keys", text[:-1] + ',"extra":{"deep":[1,2,{"x":null}]}}')
    put("release", "nested", "[" * 64 + "]" * 64)
    put("release", "trailing", text + " x")
    put("release", "big-numbers", text.replace('"size":17', '"size":18446744073709551616'))


def states():
    cases = {
        "full": '{"current":"1.2.3","previous":"1.2.2-repair-ab12","newest":"1.2.3"}',
        "nulls": '{"current":null,"previous":null,"newest":null}',
        "arrays": '["1.0.0",null,"1.0.0"]',
        "dot-dot": '{"current":"../1.2.3","previous":null,"newest":null}',
        "slash": '{"current":"1.2.3-repair-a/b","previous":null,"newest":null}',
        "duplicate": '{"current":"1.2.3","current":"1.2.4","previous":null,"newest":null}',
        "unknown": '{"current":"1.0.0","previous":null,"newest":"1.0.0","x":[1,{"y":2}]}',
        "empty": "",
        "not-object": "42",
    }
    for name, text in cases.items():
        put("state", name, text)


def manifest_text(version="0.2.0", linux=None, extra=None):
    value = {"kind": "talvenor-launcher-v1", "version": version,
             "archives": {"linux": linux or "ab" * 32, "windows": "cd" * 32}}
    if extra:
        value.update(extra)
    return compact(value)


def manifests():
    put("manifest", "valid", manifest_text())
    put("manifest", "array", compact(["talvenor-launcher-v1", "0.2.0", {"linux": "ab" * 32}]))
    put("manifest", "other-kind", manifest_text().replace("v1", "v2"))
    put("manifest", "no-linux", compact({"kind": "talvenor-launcher-v1", "version": "0.2.0", "archives": {}}))
    put("manifest", "short-hash", manifest_text(linux="ab" * 31))
    put("manifest", "repeated", manifest_text()[:-1] + ',"version":"0.3.0"}')
    put("manifest", "unknown", manifest_text(extra={"x": 1}))


def zip_bytes(entries, method=zipfile.ZIP_DEFLATED):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", method) as archive:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = method
            info.create_system = 3
            info.external_attr = mode << 16
            archive.writestr(info, data)
    return out.getvalue()


LAUNCHER = b"\x7fELF" + bytes(range(200)) * 3


def archives():
    put("unpack", "deflated", zip_bytes([("talvenor-launcher", LAUNCHER, 0o100755)]))
    put("unpack", "stored", zip_bytes([("talvenor-launcher", LAUNCHER, 0o100644)], zipfile.ZIP_STORED))
    put("unpack", "symlink", zip_bytes([("talvenor-launcher", b"/bin/sh", 0o120777)]))
    put("unpack", "beside", zip_bytes([("README", b"text", 0o100644), ("talvenor-launcher", LAUNCHER, 0o100755),
                                       ("../escape", b"x", 0o100644)]))
    put("unpack", "wrong-case", zip_bytes([("Talvenor-Launcher", LAUNCHER, 0o100755)]))
    put("unpack", "in-directory", zip_bytes([("bin/talvenor-launcher", LAUNCHER, 0o100755)]))
    put("unpack", "empty-entry", zip_bytes([("talvenor-launcher", b"", 0o100755)]))
    put("unpack", "zeros", zip_bytes([("talvenor-launcher", bytes(1 << 20), 0o100755)]))
    broken = bytearray(zip_bytes([("talvenor-launcher", LAUNCHER, 0o100755)], zipfile.ZIP_STORED))
    broken[40] ^= 0xFF
    put("unpack", "bad-crc", bytes(broken))


def bundles():
    archive = zip_bytes([("talvenor-launcher", LAUNCHER, 0o100755)])
    for name, manifest in {"staged": manifest_text(linux="@HASH@"), "other-hash": manifest_text(),
                           "old-kind": manifest_text(linux="@HASH@").replace("v1", "v0")}.items():
        data = manifest.encode()
        put("bundle", name, b"\x00" + struct.pack(">H", len(data)) + data + archive)
    put("bundle", "raw-unsigned", b"\x01" + struct.pack(">I", 70) + bytes(64) + manifest_text().encode()[:6])
    put("bundle", "raw-huge-length", b"\x01" + struct.pack(">I", 0xFFFFFFFF))
    put("bundle", "raw-short", b"\x01\x00\x00")


def usage():
    message = {"client": "c" * 32, "id": "0123456789abcdef" * 2, "at": 1700000000, "kind": "install",
               "os": "linux", "version": "1.2.3", "elapsed": 12, "amount": 4096}
    labelled = dict(message, label="Ошибка сети")
    put("usage", "empty-queue", compact({"client": "c" * 32, "pending": []}))
    put("usage", "two", compact({"client": "c" * 32, "pending": [message, labelled]}))
    put("usage", "unknown", compact({"v": 2, "client": "c", "pending": [dict(message, extra=[1])]}))
    put("usage", "negative", compact({"client": "c", "pending": [dict(message, at=-1)]}))
    put("usage", "escapes", '{"client":"\\u0000\\ud83d\\ude00","pending":[]}')
    put("usage", "not-json", "{client")


def itch():
    cases = {
        "latest": '{"latest":"1.2.3"}', "four": '{"latest":"1.2.3.4","extra":[1,2]}', "number": '{"latest":1}',
        "missing": '{"errors":["not found"]}', "array": '["1.2.3"]', "bad-utf8": b'{"latest":"1.2.3\xff"}',
        "bad-version": '{"latest":"v1.2.3"}', "escaped": '{"latest":"1.2.\\u0033"}', "empty": "",
    }
    for name, text in cases.items():
        put("itch", name, text)


if __name__ == "__main__":
    versions()
    releases()
    states()
    manifests()
    archives()
    bundles()
    usage()
    itch()
