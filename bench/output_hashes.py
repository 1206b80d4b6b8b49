#!/usr/bin/python3
"""Composes a fixed set of requests and lists the SHA-256 of each result line
(with its exit status) and of each output file, so that a change meant to keep
behaviour can show that it keeps every byte.

    output_hashes.py [--binary build/velvane] [--work DIR] > list
    output_hashes.py --check bench/output_hashes.txt

The inputs are made here, the same bytes on every run: PNGs of every colour
type written by this script (RGBA, RGB, grey, grey+alpha, palette with tRNS,
16-bit, Adam7), JPEG and lossless WebP written by the binary itself from
them, a progressive JPEG from cjpeg and a lossy WebP from cwebp (Debian's
libjpeg-turbo-progs and webp). The requests cover every input and output
format, key and feather on and off, sizes from 1 x 1 to 3.8 MP, and a canvas
65535 pixels wide written as JPEG (the scan coder for sides libjpeg refuses).
Only the binary's own outputs are compared: the lists made by two binaries on
the same machine are the same when every line and every file is.
"""

import argparse
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(width, height, colour_type, depth, rows, palette=None, trns=None, interlace=False):
    """rows: a list of raw scanlines (bytes, without filter byte)."""
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour_type]
    bits = channels * depth
    head = struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, 1 if interlace else 0)
    if not interlace:
        raw = b"".join(b"\x01" + sub_filter(r, max(1, bits // 8)) for r in rows)
    else:
        raw = adam7(width, height, bits, rows)
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head)
    if palette is not None:
        out += chunk(b"PLTE", palette)
    if trns is not None:
        out += chunk(b"tRNS", trns)
    return out + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b"")


def sub_filter(row, bpp):
    return bytes((row[i] - (row[i - bpp] if i >= bpp else 0)) & 0xFF for i in range(len(row)))


def adam7(width, height, bits, rows):
    """The seven passes of whole-byte pixels (bits a multiple of 8), unfiltered."""
    bpp = bits // 8
    passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
    raw = bytearray()
    for x0, y0, dx, dy in passes:
        if x0 >= width or y0 >= height:
            continue
        for y in range(y0, height, dy):
            raw.append(0)
            for x in range(x0, width, dx):
                raw += rows[y][x * bpp:(x + 1) * bpp]
    return bytes(raw)


def photo_rows(width, height, channels, seed):
    """Smooth shading with a grain of fixed pseudo-random noise, photograph-like."""
    rows = []
    state = seed & 0xFFFFFFFF or 1
    for y in range(height):
        row = bytearray(width * channels)
        for x in range(width):
            state ^= (state << 13) & 0xFFFFFFFF
            state ^= state >> 17
            state ^= (state << 5) & 0xFFFFFFFF
            grain = (state & 15) - 8
            base = (x * 255) // max(1, width - 1)
            shade = (y * 255) // max(1, height - 1)
            for c in range(channels):
                v = (base * (c + 1) + shade * (3 - c % 3) + ((x ^ y) & 31)) // (c + 2) + grain
                row[x * channels + c] = 0 if v < 0 else 255 if v > 255 else v
        rows.append(bytes(row))
    return rows


def person_rows(width, height):
    """RGBA: a figure on a pure green backdrop, with soft-edged alpha at its sides."""
    rows = []
    cx, cy = width / 2, height / 2
    for y in range(height):
        row = bytearray()
        for x in range(width):
            dx, dy = (x - cx) / (width * 0.35), (y - cy) / (height * 0.45)
            inside = dx * dx + dy * dy < 1
            alpha = 255 if x > 2 and x < width - 3 else 128
            if inside:
                row += bytes(((x * 7 + y) & 255, (y * 3) & 255, (x * 5) & 255, alpha))
            else:
                row += bytes((0, 255, 0, alpha))
        rows.append(bytes(row))
    return rows


def make_inputs(work, binary):
    files = {}

    def put(name, data):
        path = os.path.join(work, name)
        with open(path, "wb") as f:
            f.write(data)
        files[name] = path

    put("one.png", png(1, 1, 6, 8, [b"\x10\x80\xf0\xc0"]))
    put("odd_rgba.png", png(37, 23, 6, 8, photo_rows(37, 23, 4, 7)))
    put("person.png", png(320, 480, 6, 8, person_rows(320, 480)))
    put("grey.png", png(257, 129, 0, 8, photo_rows(257, 129, 1, 11)))
    put("grey_alpha.png", png(64, 96, 4, 8, photo_rows(64, 96, 2, 12)))
    palette = bytes(v for i in range(16) for v in (i * 16, 255 - i * 16, (i * 37) & 255))
    pal_rows = [bytes(((x + y) & 15) << 4 | ((x * 3 + y) & 15) for x in range(40)) for y in range(60)]
    put("palette.png", png(80, 60, 3, 4, pal_rows, palette=palette, trns=bytes(range(0, 256, 16))))
    put("deep.png", png(50, 70, 6, 16, photo_rows(50, 70, 8, 13)))
    put("adam7.png", png(45, 33, 2, 8, photo_rows(45, 33, 3, 14), interlace=True))
    put("base_2mp.png", png(1732, 1155, 2, 8, photo_rows(1732, 1155, 3, 21)))
    put("base_4mp.png", png(2400, 1600, 2, 8, photo_rows(2400, 1600, 3, 22)))
    put("wide.png", png(65535, 2, 2, 8, photo_rows(65535, 2, 3, 23)))
    put("clear.png", png(1, 1, 6, 8, [b"\x00\x00\x00\x00"]))

    # JPEG and lossless WebP bases from the binary itself: a transparent
    # 1 x 1 person leaves the base as it was.
    for stem in ("base_2mp", "grey"):
        for ext in ("jpg", "webp"):
            out = os.path.join(work, f"{stem}.{ext}")
            run(binary, {"base": files[stem + ".png"], "person": files["clear.png"], "out": out,
                         "box": {"x": 0, "y": 0, "w": 0.001, "h": 0.001}})
            files[f"{stem}.{ext}"] = out
    ppm = os.path.join(work, "base_2mp.ppm")
    subprocess.run(["djpeg", "-outfile", ppm, files["base_2mp.jpg"]], check=True)
    files["progressive.jpg"] = os.path.join(work, "progressive.jpg")
    subprocess.run(["cjpeg", "-progressive", "-quality", "85", "-outfile", files["progressive.jpg"], ppm],
                   check=True)
    files["lossy.webp"] = os.path.join(work, "lossy.webp")
    subprocess.run(["cwebp", "-quiet", "-q", "80", "-alpha_q", "90", files["person.png"], "-o",
                    files["lossy.webp"]], check=True)
    return files


def run(binary, request):
    result = subprocess.run([binary], input=json.dumps(request).encode(), capture_output=True, timeout=300)
    return result.returncode, result.stdout, result.stderr


def requests(files, work):
    key = {"chroma": [0, 255, 0], "tolerance": 40}
    box = {"x": 0.1, "y": 0.2, "w": 0.4, "h": 0.7}
    cases = []
    bases = ["base_2mp.png", "base_2mp.jpg", "base_2mp.webp", "progressive.jpg", "base_4mp.png", "grey.jpg",
             "grey.webp", "grey.png"]
    persons = ["person.png", "lossy.webp", "grey_alpha.png", "palette.png", "deep.png", "adam7.png",
               "odd_rgba.png"]
    for i, base in enumerate(bases):
        for ext in ("png", "jpg", "webp"):
            person = persons[(i + len(ext)) % len(persons)]
            for treated in (False, True):
                extra = dict(key, feather=4) if treated else {}
                cases.append((f"{base}+{person}+{'key' if treated else 'plain'}.{ext}",
                              dict({"base": files[base], "person": files[person], "box": box}, **extra), ext))
    for name in ("one.png", "odd_rgba.png", "adam7.png", "deep.png", "palette.png"):
        for ext in ("png", "jpg", "webp"):
            cases.append((f"{name}+one.png.{ext}", {"base": files[name], "person": files["one.png"],
                          "box": {"x": 0, "y": 0, "w": 1, "h": 1}, "feather": 1}, ext))
    cases.append(("person-same-size.png", {"base": files["person.png"], "person": files["person.png"],
                  "box": {"x": 0, "y": 0, "w": 1, "h": 1}, "feather": 6, **key}, "png"))
    cases.append(("wide-portable.jpg", {"base": files["wide.png"], "person": files["odd_rgba.png"],
                  "box": {"x": 0.5, "y": 0, "w": 0.001, "h": 1}}, "jpg"))
    cases.append(("wide.png", {"base": files["wide.png"], "person": files["odd_rgba.png"],
                  "box": {"x": 0.5, "y": 0, "w": 0.001, "h": 1}}, "png"))
    for name, fields in (("missing-base", {"base": os.path.join(work, "missing.png")}),
                         ("bad-box", {"box": {"w": 0, "h": 1}}),
                         ("gif-out", {"out_ext": "gif"})):
        request = {"base": files["grey.png"], "person": files["one.png"], "box": {"w": 0.5, "h": 0.5}}
        ext = fields.pop("out_ext", "png")
        request.update(fields)
        cases.append((name, request, ext))
    return cases


def sha(data):
    return hashlib.sha256(data).hexdigest()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default="build/velvane")
    parser.add_argument("--work", help="directory for inputs and outputs (default: a temporary one)")
    parser.add_argument("--check", metavar="LIST", help="compare with a list made before; exit 1 on any difference")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    work = args.work or tempfile.mkdtemp(prefix="velvane-hashes-")
    os.makedirs(work, exist_ok=True)
    try:
        files = make_inputs(work, binary)
        lines = []
        for name, request, ext in requests(files, work):
            out = os.path.join(work, "out", name.replace("/", "_") + "." + ext)
            request["out"] = out
            status, stdout, stderr = run(binary, request)
            # The line names the output path, which is this run's own.
            line = stdout.replace(json.dumps(out).encode(), b'"OUT"')
            output = open(out, "rb").read() if os.path.exists(out) else b""
            lines.append(f"{sha(str(status).encode() + b' ' + line + stderr)} {sha(output)} {name}")
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
    if not args.check:
        print("\n".join(lines))
        return 0
    expected = open(args.check).read().split("\n")
    expected = [e for e in expected if e and not e.startswith("#")]
    differ = [n for n, (a, b) in enumerate(zip(expected, lines)) if a != b]
    for n in differ:
        print(f"differs: {lines[n].split(' ', 2)[2]}")
    if len(expected) != len(lines):
        print(f"{len(lines)} cases, the list has {len(expected)}")
    print(f"{len(lines) - len(differ)} of {len(lines)} cases the same")
    return 1 if differ or len(expected) != len(lines) else 0


if __name__ == "__main__":
    sys.exit(main())
