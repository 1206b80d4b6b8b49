#!/usr/bin/env python3
"""README's "Preparing images" holds: what velvane does with a tagged,
profiled or transparent image, and that each command given there prepares
the image as the section says.

Small fixtures are made here: a JPEG tagged EXIF Orientation 6, a JPEG with a
ROMM RGB (ProPhoto) profile, a white disk on transparent black and a white
background; the samples are used for the key. First the claims about
velvane itself are checked on them; then every command block of the section
runs through bash in a fresh directory with velvane on PATH (a block without
a here-document line by line, each line a fresh directory, since its lines
are alternatives), and every file the commands make is composed and checked.
The manual page's section of the same name must hold the same commands.

usage: recipes.py BUILT_VELVANE SOURCE_DIR [--picture OUT.png]
  --picture also writes the section's picture (docs/preparing-key.png).
"""
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

binary, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
picture = sys.argv[4] if len(sys.argv) > 4 and sys.argv[3] == "--picture" else None
faults = []
background = []  # samples/background.png's pixels, once read

# The demo's request with velvane's own key, and where its person lands.
DEMO_BOX = {"x": 0.12, "y": 0.42, "w": 0.25, "h": 0.56}


def png(width: int, height: int, rows: list[bytes], colour_type: int) -> bytes:
    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def read_png(path: str) -> tuple[int, int, list[tuple[int, int, int, int]]]:
    """velvane's PNG output: 8-bit RGBA, any row filters."""
    data = open(path, "rb").read()
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour_type = struct.unpack(">IIBB", body[:10])
            assert (depth, colour_type) == (8, 6), path
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw, stride, prior, pixels = zlib.decompress(idat), 4 * width, bytearray(4 * width), []
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b, c = prior[i], prior[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        pixels += [tuple(line[i:i + 4]) for i in range(0, stride, 4)]
        prior = line
    return width, height, pixels


def compose(work: str, **request) -> tuple[int, int, list]:
    """Runs one request in work, writing composed.png; returns its pixels."""
    request.setdefault("out", "composed.png")
    done = subprocess.run([binary], input=json.dumps(request).encode(), cwd=work, capture_output=True, timeout=60)
    line = json.loads(done.stdout)
    if done.returncode != 0 or done.stderr or not line.get("ok"):
        raise RuntimeError(f"{request}: {line} {done.stderr!r}")
    return read_png(os.path.join(work, request["out"]))


def alone(work: str, image: str) -> tuple[int, int, list]:
    """The image composed onto itself: its own pixels, as velvane reads them."""
    return compose(work, base=image, person=image, box={"w": 1, "h": 1})


def darkest(pixels: list) -> tuple:
    return min(p[:3] for p in pixels)


def greener_than_base(work: str, composed: list) -> int:
    """Pixels of the canvas greener (green above red and blue) by more than 20
    than the background pixel they cover: the key's fringe."""
    if not background:
        background.extend(alone(work, "samples/background.png")[2])
    base = background
    excess = lambda p: p[1] - max(p[0], p[2])
    return sum(1 for b, c in zip(base, composed) if excess(c) > max(excess(b), 0) + 20)


# --- fixtures ---------------------------------------------------------------

def romm_profile() -> bytes:
    """A matrix/TRC ICC profile (version 2.1) of ROMM RGB: D50 primaries, gamma 1.8."""
    s15 = lambda v: struct.pack(">i", round(v * 65536))
    xyz = lambda x, y, z: b"XYZ \0\0\0\0" + s15(x) + s15(y) + s15(z)
    name = b"ROMM RGB\0"
    desc = b"desc\0\0\0\0" + struct.pack(">I", len(name)) + name + b"\0" * 8 + b"\0" * 70
    curve = b"curv\0\0\0\0" + struct.pack(">IH", 1, round(1.8 * 256)) + b"\0\0"
    tags = [(b"desc", desc), (b"cprt", b"text\0\0\0\0none\0"), (b"wtpt", xyz(0.9642, 1.0, 0.8249)),
            (b"rXYZ", xyz(0.7977, 0.2880, 0.0)), (b"gXYZ", xyz(0.1352, 0.7119, 0.0)),
            (b"bXYZ", xyz(0.0313, 0.0001, 0.8249)), (b"rTRC", curve), (b"gTRC", curve), (b"bTRC", curve)]
    offset, table, data = 128 + 4 + 12 * len(tags), b"", b""
    for sig, body in tags:
        data += b"\0" * (-(offset + len(data)) % 4)
        table += sig + struct.pack(">II", offset + len(data), len(body))
        data += body
    body = struct.pack(">I", len(tags)) + table + data
    header = (struct.pack(">I", 128 + len(body)) + b"\0" * 4 + bytes([2, 0x10, 0, 0]) + b"mntrRGB XYZ "
              + struct.pack(">6H", 2027, 1, 1, 0, 0, 0) + b"acsp" + b"\0" * 28
              + s15(0.9642) + s15(1.0) + s15(0.8249) + b"\0" * 48)
    assert len(header) == 128
    return header + body


def jpeg(width: int, height: int, rgb: bytes, extra: list[str]) -> bytes:
    ppm = b"P6\n%d %d\n255\n" % (width, height) + rgb
    return subprocess.run(["cjpeg", "-quality", "100", "-sample", "1x1", *extra], input=ppm,
                          capture_output=True, check=True).stdout


def make_fixtures(work: str) -> None:
    os.symlink(os.path.join(source, "samples"), os.path.join(work, "samples"))
    # Stored 32 x 16, red on the left, blue on the right; Orientation 6 says
    # to turn it 90 degrees clockwise (16 x 32, red on top).
    stored = b"".join(bytes([220, 30, 30] if x < 16 else [30, 30, 220]) for y in range(16) for x in range(32))
    exif = b"Exif\0\0MM\0*" + struct.pack(">IHHHIHHI", 8, 1, 0x0112, 3, 1, 6, 0, 0)
    image = jpeg(32, 16, stored, [])
    with open(os.path.join(work, "photo.jpg"), "wb") as f:
        f.write(image[:2] + b"\xff\xe1" + struct.pack(">H", len(exif) + 2) + exif + image[2:])
    with open(os.path.join(work, "romm.icc"), "wb") as f:
        f.write(romm_profile())
    with open(os.path.join(work, "wide.jpg"), "wb") as f:
        f.write(jpeg(16, 16, bytes([40, 160, 60]) * 256, ["-icc", os.path.join(work, "romm.icc")]))
    # A white disk of radius 40 on transparent black, 100 x 100, and a white
    # background of the same size.
    inside = lambda x, y: (x + 0.5 - 50) ** 2 + (y + 0.5 - 50) ** 2 <= 40 ** 2
    disk = [b"".join(bytes([255] * 4 if inside(x, y) else [0] * 4) for x in range(100)) for y in range(100)]
    with open(os.path.join(work, "disk.png"), "wb") as f:
        f.write(png(100, 100, disk, 6))
    with open(os.path.join(work, "white.png"), "wb") as f:
        f.write(png(100, 100, [b"\xff" * 300] * 100, 2))


# --- what velvane does, and what each prepared file must give ----------------

def upright(work: str, image: str) -> str | None:
    width, height, pixels = alone(work, image)
    top, bottom = pixels[0], pixels[-1]
    if (width, height) != (16, 32) or not (top[0] > 150 > top[2] and bottom[2] > 150 > bottom[0]):
        return f"{image}: {width} x {height}, top-left {top}, bottom-right {bottom}; upright is 16 x 32, red on top"
    return None


def srgb(work: str, image: str) -> str | None:
    colours = set(p for p in alone(work, image)[2])
    return None if colours == {(0, 191, 38, 255)} else f"{image}: {colours}, not (0, 191, 38) in sRGB"


def no_rim(work: str, image: str) -> str | None:
    found = darkest(compose(work, base="white.png", person=image, box={"w": 0.8, "h": 0.8})[2])
    return None if found == (255, 255, 255) else f"{image} onto white: darkest pixel {found}, not (255, 255, 255)"


def no_fringe(work: str, image: str) -> str | None:
    count = greener_than_base(work, read_png(os.path.join(work, image))[2])
    return None if count <= 5 else f"{image}: {count} pixels greener than the background, README says 5"


PREPARED = {"photo.jpg": upright, "photo-upright.png": upright, "wide-srgb.jpg": srgb,
            "disk-white.png": no_rim, "disk-80x80.png": no_rim, "keyed-first.png": no_fringe}


# The figures the documents give and this test checks; the last two stand in
# README alone, beside its picture.
SHARED_CLAIMS = ["Orientation 6", "(40, 160, 60)", "(0, 191, 38)", "(192, 192, 192)", "(255, 255, 255)", "80x80",
                 "240x358"]
CLAIMS = SHARED_CLAIMS + ["370 pixels", "5 such"]


def velvane_as_is(work: str) -> None:
    width, height, _ = alone(work, "photo.jpg")
    if (width, height) != (32, 16):
        faults.append(f"a photo tagged Orientation 6 came out {width} x {height}, not on its side (32 x 16)")
    colours = set(p for p in alone(work, "wide.jpg")[2])
    if colours != {(40, 160, 60, 255)}:
        faults.append(f"the ROMM RGB photo came out {colours}, not (40, 160, 60) as stored")
    found = darkest(compose(work, base="white.png", person="disk.png", box={"w": 0.8, "h": 0.8})[2])
    if found != (192, 192, 192):
        faults.append(f"the white disk onto white: darkest pixel {found}, README says (192, 192, 192)")
    keyed = compose(work, base="samples/background.png", person="samples/person-green.png", out="demo.png",
                    box=DEMO_BOX, chroma=[0, 255, 0], tolerance=40, feather=3)[2]
    count = greener_than_base(work, keyed)
    if count != 370:
        faults.append(f"the demo's key leaves {count} pixels greener than the background, README says 370")


# --- the documents' commands --------------------------------------------------

def section(text: str, start: str, end: str) -> str:
    begin = text.index(start)
    stop = re.compile(end, re.M).search(text, begin + len(start))
    return text[begin:stop.start() if stop else len(text)]


def readme_blocks() -> list[str]:
    readme = open(os.path.join(source, "README.md"), encoding="utf-8").read()
    return re.findall(r"^```sh\n(.*?)^```", section(readme, "\n## Preparing images\n", r"^## "), re.M | re.S)


def manual_blocks() -> list[str]:
    page = open(os.path.join(source, "man", "velvane.1.in"), encoding="utf-8").read()
    blocks = re.findall(r"^\.EX\n(.*?)^\.EE", section(page, "\n.SH PREPARING IMAGES\n", r"^\.SH "), re.M | re.S)
    unescape = {r"\(aq": "'", r"\-": "-", r"\e": "\\", r"\(mu": "×", r"\&": ""}
    for escape, text in unescape.items():
        blocks = [b.replace(escape, text) for b in blocks]
    return blocks


def run_commands(commands: str, tools: str) -> str:
    work = tempfile.mkdtemp(dir=scratch)
    make_fixtures(work)
    env = {"PATH": f"{tools}:/usr/bin:/bin", "HOME": work, "LC_ALL": "C.UTF-8"}
    done = subprocess.run(["bash", "-euo", "pipefail", "-c", commands], cwd=work, env=env,
                          capture_output=True, timeout=120)
    if done.returncode != 0:
        faults.append(f"{commands!r} failed ({done.returncode}): {done.stderr.decode()}")
    return work


def main() -> None:
    tools = os.path.join(scratch, "bin")
    os.mkdir(tools)
    os.symlink(binary, os.path.join(tools, "velvane"))
    here = tempfile.mkdtemp(dir=scratch)
    make_fixtures(here)
    velvane_as_is(here)

    readme = section(open(os.path.join(source, "README.md"), encoding="utf-8").read(), "\n## Preparing images\n", r"^## ")
    manual = section(open(os.path.join(source, "man", "velvane.1.in"), encoding="utf-8").read(),
                     "\n.SH PREPARING IMAGES\n", r"^\.SH ").replace("\\(de", "°")
    for claim in CLAIMS:
        for name, text in (("README.md", readme), ("the manual page", manual)):
            if claim not in text and (name == "README.md" or claim in SHARED_CLAIMS):
                faults.append(f"{name}'s Preparing images no longer says {claim!r}, which this test checks")
    blocks = readme_blocks()
    if manual_blocks() != blocks:
        faults.append(f"the manual page's PREPARING IMAGES commands differ from README's:\n"
                      f"{manual_blocks()}\n{blocks}")
    checked = set()
    for block in blocks:
        runs = [block] if "<<" in block else [line for line in block.splitlines() if line.strip()]
        for commands in runs:
            work = run_commands(commands, tools)
            for name, check in PREPARED.items():
                made = os.path.join(work, name)
                if name == "photo.jpg":  # turned in place: changed only by a command
                    if open(made, "rb").read() == open(os.path.join(here, name), "rb").read():
                        continue
                elif not os.path.exists(made):
                    continue
                checked.add(name)
                fault = check(work, name)
                if fault:
                    faults.append(f"after {commands!r}: {fault}")
            if picture and "keyed-first.png" in os.listdir(work):
                crop = ["-crop", "110x110+180+285", "+repage", "-scale", "300%"]
                subprocess.run(["/usr/bin/convert", "(", os.path.join(here, "demo.png"), *crop, ")",
                                "(", os.path.join(work, "keyed-first.png"), *crop, ")", "-bordercolor", "white",
                                "-border", "2", "+append", "-strip", picture], check=True)
    missing = sorted(set(PREPARED) - checked)
    if missing:
        faults.append(f"no command of README's Preparing images made {missing}")
    if faults:
        sys.exit("\n".join(faults))


with tempfile.TemporaryDirectory() as scratch:
    main()
