#!/usr/bin/python3
"""Runs velvane on hostile and oddly shaped inputs and prints, as markdown, what
each costs: the input's bytes, the result, wall seconds and peak RSS.

The inputs are crafted here, with the standard library only, into a work
directory (never committed), each time the same bytes:

- wide-134m-png: a 1-bit grey PNG of 134217728 x 1 (zlib of zero bytes, about
  16 KB) as the base, a 1 x 1 person, PNG out. wide-537m-png: the same at
  536870912 x 1 (about 65 KB); only with --huge.
- fit-16m-person: a 16777216 x 1 RGBA PNG person fitted to the whole of a
  1000 x 750 base, so that fitting's target is 1000 x 750.
- jpeg-1px-hole: a 1 x 1 baseline JPEG followed by a 1 GiB hole (a sparse
  file, a few KB on disk). jpeg-fifo: a FIFO named .jpg, fed by a thread with
  the start of a 1 x 1 JPEG (everything up to its scan data) and then zero
  bytes without end, its writer open before the program starts (as on a
  device or a caller's pipe); the run ends by itself or is killed after
  --fifo-seconds.
- webp-riff-4gib: a 1 x 1 lossless WebP whose RIFF header claims 4 GiB.
  webp-riff-hole: the same image in a RIFF of 1 GiB that the file really has,
  the rest a hole. webp-exif: an extended WebP carrying a 32 MiB EXIF chunk
  (a hole too) after the image. webp-chunk-hole: the same image in a VP8L
  chunk of 1 GiB (its bitstream, then a hole). webp-chunk-fifo: a FIFO named
  .webp, fed like jpeg-fifo with the RIFF and chunk headers of a 1 GiB VP8L
  chunk and the image's bitstream, then zero bytes without end.
  webp-alpha-hole: a 1 x 1 lossy WebP with alpha whose ALPH chunk claims
  1 GiB: the plane's bytes, a hole, then the VP8 chunk.
- jpeg-prog-501, jpeg-prog-500: progressive 16000 x 16000 grey JPEGs: one DC
  scan in which every block's DC difference is 0, then 500 or 499 AC first
  scans of the band 1..63, each nothing but end-of-band runs, with Huffman
  tables of their own (about 690 KB: a DC scan takes at least one bit per
  block). jpeg-prog-501-refine: 500 AC scans of one coefficient each, first
  scans and their refinements, which make the decoder visit every block's
  coefficients in every scan.
- grey-23170-png, grey-23170-jpg: a 1-bit grey 23170 x 23170 PNG (about
  65 KB) as the base, PNG and JPEG out; photo-12mp-png, photo-12mp-jpg: the
  benchmark's 12 MP photograph job (bench/make_inputs.py, which needs numpy,
  Pillow and the photograph of bench/setup.sh) for comparison. ms/MP is the
  run's milliseconds per megapixel of the base.
- stdin-200mb: a request surrounded by 200 MB of JSON white space, standard
  input a regular file.
- jpeg-prog-501-com: jpeg-prog-501 with a COM segment of length 0 (FF FE 00
  00) before its second SOS. jpeg-prog-hole: an 8 x 8 progressive grey JPEG (a
  DC scan and the band 1..63) without its final EOI, followed by a 4 GiB hole;
  jpeg-prog-fifo: the same image from a FIFO, then zero bytes without end.
- jpeg-no-eoi, jpeg-cut-scan: a 64 x 64 JPEG whose scan is complete but whose
  final EOI marker is missing, and the same cut inside its scan data.

Every run has an address-space limit (RLIMIT_AS, --limit-gib) so that no case
can take the machine down. A program that runs out of memory there fails with
its own reason (or dies by a signal); none of these images is over the
decoding budget, so a memory reason means the run hit the limit, and the
result says so. Peak RSS comes from /usr/bin/time -v, as in bench/harness.py.
Standard error must stay empty; anything on it is shown in the result.

Usage: hostile.py [--binary PATH | --compare OLD NEW] [--work DIR] [--only NAME,..]
                  [--huge] [--skip-slow] [--rounds N] [--limit-gib N] [--timeout S]
                  [--fifo-seconds S] [--list]

The wide person's fitting, the refined progressive JPEG and the 23170² PNGs
take most of a full run; --skip-slow leaves the full decodes out. With
--compare, each case runs with both binaries before the next case is made;
with --rounds, the binaries take turns in alternating order.
"""

import argparse
import json
import os
import re
import resource
import select
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import job  # noqa: E402

MIB = 1 << 20
GIB = 1 << 30
CHUNK = 1 << 20  # generated data goes to zlib and to files in pieces of this size, never whole


# ---------------------------------------------------------------- PNG

def png_chunk(kind, body):
    """A PNG chunk: big-endian length, four-letter type, body, CRC-32 of type and body."""
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def write_png(path, width, height, bit_depth, colour_type, fill=0):
    """A PNG whose every sample byte is `fill`, each row with filter type 0 (none).

    IHDR: width, height (4 bytes each), bit depth, colour type (0 grey, 2 RGB,
    6 RGBA), compression 0, filter method 0, interlace 0. The rows are one
    zlib stream in one IDAT chunk; the stream of a uniform image is about a
    thousandth of the rows' size."""
    channels = {0: 1, 2: 3, 6: 4}[colour_type]
    row_bytes = (width * channels * bit_depth + 7) // 8
    coder = zlib.compressobj(9)
    stream = []
    piece = bytes([fill]) * min(CHUNK, row_bytes)
    for _ in range(height):
        stream.append(coder.compress(b"\x00"))
        left = row_bytes
        while left:
            n = min(left, len(piece))
            stream.append(coder.compress(piece[:n]))
            left -= n
    stream.append(coder.flush())
    ihdr = struct.pack(">IIBBBBB", width, height, bit_depth, colour_type, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + png_chunk(b"IDAT", b"".join(stream))
                + png_chunk(b"IEND", b""))


# ---------------------------------------------------------------- JPEG

class JpegBits:
    """Entropy-coded data: bits from the most significant end, a 0x00 stuffed after every
    0xFF byte, the last byte padded with 1 bits."""

    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def put(self, value, length):
        self.acc = (self.acc << length) | value
        self.n += length
        while self.n >= 8:
            self.n -= 8
            byte = (self.acc >> self.n) & 0xFF
            self.out.append(byte)
            if byte == 0xFF:
                self.out.append(0)
        self.acc &= (1 << self.n) - 1

    def finish(self):
        if self.n:
            self.put((1 << (8 - self.n)) - 1, 8 - self.n)
        return bytes(self.out)


def huffman_table(symbols):
    """A Huffman table for these symbols: all codes of one length L with 2^L > the count, so
    that no code is all 1 bits. Returns the 16 counts per length, the symbols and
    {symbol: (code, length)}."""
    length = 1
    while (1 << length) <= len(symbols):
        length += 1
    counts = [0] * 16
    counts[length - 1] = len(symbols)
    return counts, list(symbols), {s: (i, length) for i, s in enumerate(symbols)}


def segment(marker, body):
    """A marker segment: FF, the marker byte, a big-endian length that counts itself, the body."""
    return bytes([0xFF, marker]) + struct.pack(">H", len(body) + 2) + body


def jpeg_head(width, height, sof, dc_table, ac_table):
    """SOI, a quantisation table of ones, the frame header of one grey component (id 1,
    sampling 1 x 1, table 0) and the DC and AC Huffman tables 0."""
    dqt = segment(0xDB, b"\x00" + b"\x01" * 64)
    frame = segment(sof, struct.pack(">BHHB", 8, height, width, 1) + bytes([1, 0x11, 0]))

    def dht(table_class, table):
        counts, symbols, _ = table
        return bytes([table_class << 4]) + bytes(counts) + bytes(symbols)

    return b"\xff\xd8" + dqt + frame + segment(0xC4, dht(0, dc_table) + dht(1, ac_table))


def scan_header(ss, se, ah, al):
    """SOS of the grey component with tables 0: spectral selection ss..se, approximation ah/al."""
    return segment(0xDA, bytes([1, 1, 0x00, ss, se, (ah << 4) | al]))


def blocks_of(width, height):
    return ((width + 7) // 8) * ((height + 7) // 8)


def baseline_jpeg(width, height, eoi=True):
    """A baseline grey JPEG of mid grey: every block a DC difference of 0 (category 0) and an
    end of block, one bit each."""
    dc, ac = huffman_table([0]), huffman_table([0x00])
    bits = JpegBits()
    for _ in range(blocks_of(width, height)):
        bits.put(*dc[2][0])
        bits.put(*ac[2][0x00])
    head = jpeg_head(width, height, 0xC0, dc, ac) + scan_header(0, 63, 0, 0)
    return head + bits.finish() + (b"\xff\xd9" if eoi else b"")


def eob_runs(blocks):
    """End-of-band runs covering `blocks` blocks: symbol r << 4 for r = 0..14 stands for a run
    of 2^r plus the r bits after it, at most 32767."""
    runs = []
    while blocks:
        run = min(blocks, 32767)
        r = run.bit_length() - 1
        runs.append((r << 4, r, run - (1 << r)))
        blocks -= run
    return runs


def progressive_jpeg(path, width, height, scans, refine=False):
    """A progressive grey JPEG of `scans` scans: the DC first scan (every DC difference 0), then
    AC scans of nothing but end-of-band runs over all blocks.

    Without `refine`, every AC scan is a first scan of the whole band 1..63 with Al 0. Each
    leaves the coefficients in the state the next one expects, so the decoder takes the
    repeats without a warning; one of these scans costs the decoder little per block. With
    `refine`, the AC scans take one coefficient each, k = 1, 2, ..: a first scan with Al 13
    and its thirteen refinements down to Al 0. A refinement visits every coefficient of its
    band in every block (looking for ones to correct), so each such scan reads the whole
    coefficient array. A refinement of an all-zero band has no correction bits, so in both
    forms every AC scan's data is the same."""
    blocks = blocks_of(width, height)
    runs = eob_runs(blocks)
    dc = huffman_table([0])
    ac = huffman_table(sorted({symbol for symbol, _, _ in runs}))
    ac_bits = JpegBits()
    for symbol, r, extra in runs:
        ac_bits.put(*ac[2][symbol])
        ac_bits.put(extra, r)
    ac_data = ac_bits.finish()
    if refine:
        bands = [(k, k, 0 if al == 13 else al + 1, al) for k in range(1, 64) for al in range(13, -1, -1)]
    else:
        bands = [(1, 63, 0, 0)] * (scans - 1)
    if scans - 1 > len(bands):
        raise ValueError(f"at most {len(bands) + 1} scans")
    with open(path, "wb") as f:
        f.write(jpeg_head(width, height, 0xC2, dc, ac))
        f.write(scan_header(0, 0, 0, 0))
        # The DC code for category 0 is the single bit 0: the scan is zero bytes, then padding.
        f.write(b"\x00" * (blocks // 8) + (bytes([0xFF >> (blocks % 8)]) if blocks % 8 else b""))
        for band in bands[:scans - 1]:
            f.write(scan_header(*band))
            f.write(ac_data)
        f.write(b"\xff\xd9")


# ---------------------------------------------------------------- WebP

class WebpBits:
    """A lossless WebP bit stream: values written from their least significant bit."""

    def __init__(self):
        self.acc = 0
        self.n = 0

    def put(self, value, length):
        self.acc |= value << self.n
        self.n += length

    def finish(self):
        return self.acc.to_bytes((self.n + 7) // 8, "little")


def vp8l_uniform(width, height, argb):
    """VP8L data of an image of one colour: signature 0x2f, width - 1 and height - 1 in 14
    bits each, alpha-used bit, version 0 in 3 bits; no transform, no colour cache, no meta
    prefix codes; then the five prefix codes (green, red, blue, alpha, distance), each a
    simple code of one symbol, so that every pixel costs zero bits."""
    a, r, g, b = argb
    bits = WebpBits()
    bits.put(0x2F, 8)
    bits.put(width - 1, 14)
    bits.put(height - 1, 14)
    bits.put(0 if a == 255 else 1, 1)
    bits.put(0, 3)
    bits.put(0, 1)  # no transform
    bits.put(0, 1)  # no colour cache
    bits.put(0, 1)  # no meta prefix codes
    for symbol in (g, r, b, a, 0):
        bits.put(1, 1)  # simple code
        bits.put(0, 1)  # one symbol
        if symbol < 2:
            bits.put(0, 1)
            bits.put(symbol, 1)
        else:
            bits.put(1, 1)
            bits.put(symbol, 8)
    return bits.finish()


def riff_chunk(kind, body):
    """A RIFF chunk: type, little-endian length, body, a pad byte when the length is odd."""
    return kind + struct.pack("<I", len(body)) + body + (b"\x00" if len(body) % 2 else b"")


def webp_file(chunks, claimed=None):
    """RIFF, the size after these eight bytes (or the claimed one), WEBP, the chunks."""
    body = b"WEBP" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body) if claimed is None else claimed) + body


def vp8x(width, height, flags):
    """VP8X: flags byte (0x08 EXIF, 0x10 alpha, 0x20 ICC), three reserved bytes, canvas
    width - 1 and height - 1 in 24 bits each."""
    return riff_chunk(b"VP8X", bytes([flags, 0, 0, 0]) + (width - 1).to_bytes(3, "little")
                      + (height - 1).to_bytes(3, "little"))


# ---------------------------------------------------------------- the cases

def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def with_hole(path, data, total):
    """`data`, then zeros up to `total` bytes as a hole: the file takes a few KB on disk."""
    write(path, data)
    os.truncate(path, total)


def request_file(work, name, base, person, out, box=None, pad=0):
    """The request as a file for standard input, `pad` bytes of white space either side."""
    text = json.dumps({"op": "compose", "base": base, "person": person, "out": out,
                       "box": box or {"x": 0, "y": 0, "w": 1, "h": 1}}).encode()
    path = os.path.join(work, name + ".json")
    with open(path, "wb") as f:
        for part in (pad, None, pad):
            if part is None:
                f.write(text)
                continue
            left = part
            spaces = b" \n\t\r" * (CHUNK // 4)
            while left:
                f.write(spaces[:min(left, CHUNK)])
                left -= min(left, CHUNK)
    return path


def tiny_person(work):
    path = os.path.join(work, "person_1x1.png")
    write_png(path, 1, 1, 8, 2, fill=200)
    return path


class Case:
    def __init__(self, name, label, build, timeout=None, huge=False, slow=False, fifo=False):
        self.name, self.label, self.build = name, label, build
        self.timeout, self.huge, self.slow, self.fifo = timeout, huge, slow, fifo


class Prepared:
    """A case ready to run: standard input, the input whose bytes the table shows, the output,
    and the base's megapixels where cost per megapixel means something."""

    def __init__(self, stdin, shown, out, megapixels=None, fifo_start=None, note=None):
        self.stdin, self.shown, self.out, self.megapixels = stdin, shown, out, megapixels
        self.fifo_start, self.note = fifo_start, note


def wide_base(width):
    def build(work):
        base = os.path.join(work, f"grey1_{width}x1.png")
        write_png(base, width, 1, 1, 0)
        out = os.path.join(work, "out", f"wide_{width}.png")
        box = {"x": 0, "y": 0, "w": 1.0 / width, "h": 1}
        return Prepared(request_file(work, f"wide_{width}", base, tiny_person(work), out, box), base, out)
    return build


def fit_wide_person(work):
    base = os.path.join(work, "grey1_1000x750.png")
    write_png(base, 1000, 750, 1, 0)
    person = os.path.join(work, "rgba_16777216x1.png")
    write_png(person, 16777216, 1, 8, 6)
    out = os.path.join(work, "out", "fit_wide.png")
    return Prepared(request_file(work, "fit_wide", base, person, out), person, out)


def jpeg_hole(work):
    base = os.path.join(work, "jpeg_1x1_hole.jpg")
    with_hole(base, baseline_jpeg(1, 1), len(baseline_jpeg(1, 1)) + GIB)
    out = os.path.join(work, "out", "jpeg_hole.png")
    return Prepared(request_file(work, "jpeg_hole", base, tiny_person(work), out), base, out)


def jpeg_fifo(work):
    base = os.path.join(work, "endless.jpg")
    if os.path.lexists(base):
        os.remove(base)
    os.mkfifo(base)
    image = baseline_jpeg(1, 1)
    start = image[:image.index(b"\xff\xda") + 10]  # up to the end of the scan header
    out = os.path.join(work, "out", "jpeg_fifo.png")
    return Prepared(request_file(work, "jpeg_fifo", base, tiny_person(work), out), base, out,
                    fifo_start=start)


WEBP_PIXEL = (255, 128, 128, 128)


def webp_riff_claim(work):
    base = os.path.join(work, "webp_riff_4gib.webp")
    write(base, webp_file([riff_chunk(b"VP8L", vp8l_uniform(1, 1, WEBP_PIXEL))], claimed=0xFFFFFFF0))
    out = os.path.join(work, "out", "webp_claim.png")
    return Prepared(request_file(work, "webp_claim", base, tiny_person(work), out), base, out)


def webp_riff_hole(work):
    base = os.path.join(work, "webp_riff_hole.webp")
    image = webp_file([riff_chunk(b"VP8L", vp8l_uniform(1, 1, WEBP_PIXEL))], claimed=GIB - 8)
    with_hole(base, image, GIB)
    out = os.path.join(work, "out", "webp_hole.png")
    return Prepared(request_file(work, "webp_hole", base, tiny_person(work), out), base, out)


def webp_exif(work):
    base = os.path.join(work, "webp_exif.webp")
    exif_bytes = 32 * MIB
    head = [vp8x(1, 1, 0x08), riff_chunk(b"VP8L", vp8l_uniform(1, 1, WEBP_PIXEL))]
    body_len = 4 + sum(len(c) for c in head) + 8 + exif_bytes
    data = webp_file(head, claimed=body_len) + b"EXIF" + struct.pack("<I", exif_bytes)
    with_hole(base, data, len(data) + exif_bytes)
    out = os.path.join(work, "out", "webp_exif.png")
    return Prepared(request_file(work, "webp_exif", base, tiny_person(work), out), base, out)


def webp_in_chunk(chunk):
    """RIFF, WEBP, a VP8L chunk header claiming `chunk` bytes and a 1 x 1 image's bitstream."""
    bits = vp8l_uniform(1, 1, WEBP_PIXEL)
    return b"RIFF" + struct.pack("<I", 12 + chunk) + b"WEBPVP8L" + struct.pack("<I", chunk) + bits


def webp_chunk_hole(work):
    base = os.path.join(work, "webp_chunk_hole.webp")
    with_hole(base, webp_in_chunk(GIB), 20 + GIB)
    out = os.path.join(work, "out", "webp_chunk_hole.png")
    return Prepared(request_file(work, "webp_chunk_hole", base, tiny_person(work), out), base, out)


def webp_chunk_fifo(work):
    base = os.path.join(work, "webp_chunk_endless.webp")
    if os.path.lexists(base):
        os.remove(base)
    os.mkfifo(base)
    out = os.path.join(work, "out", "webp_chunk_fifo.png")
    return Prepared(request_file(work, "webp_chunk_fifo", base, tiny_person(work), out), base, out,
                    fifo_start=webp_in_chunk(GIB))


# A 1 x 1 lossy key frame (cwebp's, of one pixel 200, 100, 50), as its VP8 chunk.
VP8_ONE_PIXEL = bytes.fromhex("565038202c000000f001009d012a0100010002003425a00274ba01f80004c80000fe97"
                              "17ff20b96175c8d7fe712a209379800000")


def webp_alpha_hole(work):
    base = os.path.join(work, "webp_alpha_hole.webp")
    plane = b"\x00\x4d"  # uncompressed, unfiltered: alpha 77
    head = (b"RIFF" + struct.pack("<I", 4 + 18 + 8 + GIB + len(VP8_ONE_PIXEL)) + b"WEBP" + vp8x(1, 1, 0x10)
            + b"ALPH" + struct.pack("<I", GIB) + plane)
    with_hole(base, head, 30 + 8 + GIB)
    with open(base, "ab") as f:
        f.write(VP8_ONE_PIXEL)
    out = os.path.join(work, "out", "webp_alpha_hole.png")
    return Prepared(request_file(work, "webp_alpha_hole", base, tiny_person(work), out), base, out)


def progressive(scans, out_ext, refine=False):
    def build(work):
        name = f"progressive_16000_{scans}{'_refine' if refine else ''}"
        base = os.path.join(work, name + ".jpg")
        progressive_jpeg(base, 16000, 16000, scans, refine)
        out = os.path.join(work, "out", f"{name}.{out_ext}")
        box = {"x": 0, "y": 0, "w": 1e-4, "h": 1e-4}
        return Prepared(request_file(work, name, base, tiny_person(work), out, box), base, out,
                        megapixels=256.0)
    return build


def progressive_501_com(work):
    """jpeg-prog-501 with a COM segment of length 0 (FF FE 00 00) before its second SOS."""
    name = "progressive_16000_501_com"
    plain = os.path.join(work, name + ".plain.jpg")
    progressive_jpeg(plain, 16000, 16000, 501)
    with open(plain, "rb") as f:
        data = f.read()
    os.remove(plain)
    second = data.index(b"\xff\xda", data.index(b"\xff\xda") + 2)
    base = os.path.join(work, name + ".jpg")
    write(base, data[:second] + b"\xff\xfe\x00\x00" + data[second:])
    out = os.path.join(work, "out", name + ".jpg")
    box = {"x": 0, "y": 0, "w": 1e-4, "h": 1e-4}
    return Prepared(request_file(work, name, base, tiny_person(work), out, box), base, out, megapixels=256.0)


def progressive_8_cut():
    """An 8 x 8 progressive grey JPEG (a DC scan and the AC band 1..63) without its final EOI."""
    path = tempfile.mktemp(suffix=".jpg")
    progressive_jpeg(path, 8, 8, 2)
    with open(path, "rb") as f:
        data = f.read()
    os.remove(path)
    return data[:-2]


def progressive_hole(work):
    base = os.path.join(work, "progressive_8_no_eoi_hole.jpg")
    image = progressive_8_cut()
    with_hole(base, image, len(image) + 4 * GIB)
    out = os.path.join(work, "out", "progressive_hole.png")
    return Prepared(request_file(work, "progressive_hole", base, tiny_person(work), out), base, out)


def progressive_fifo(work):
    base = os.path.join(work, "progressive_endless.jpg")
    if os.path.lexists(base):
        os.remove(base)
    os.mkfifo(base)
    out = os.path.join(work, "out", "progressive_fifo.png")
    return Prepared(request_file(work, "progressive_fifo", base, tiny_person(work), out), base, out,
                    fifo_start=progressive_8_cut())


def grey_23170(out_ext):
    def build(work):
        base = os.path.join(work, "grey1_23170.png")
        if not os.path.exists(base):
            write_png(base, 23170, 23170, 1, 0)
        out = os.path.join(work, "out", f"grey_23170.{out_ext}")
        box = {"x": 0, "y": 0, "w": 1e-4, "h": 1e-4}
        return Prepared(request_file(work, f"grey_23170_{out_ext}", base, tiny_person(work), out, box),
                        base, out, megapixels=23170 * 23170 / 1e6)
    return build


def photo_12mp(out_ext):
    def build(work):
        photo_dir = os.path.join(work, "photo")
        made = subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "bench", "make_inputs.py"), photo_dir],
                              capture_output=True, text=True)
        if made.returncode != 0:
            return Prepared(None, None, None, note="n/a: bench/make_inputs.py failed: "
                            + (made.stderr.strip().splitlines() or ["?"])[-1][:80])
        base = os.path.join(photo_dir, "base_12mp.jpg")
        out = os.path.join(work, "out", f"photo_12mp.{out_ext}")
        path = os.path.join(work, f"photo_12mp_{out_ext}.json")
        write(path, json.dumps(job.request(base, os.path.join(photo_dir, "person.png"), out)).encode())
        return Prepared(path, base, out, megapixels=4240 * 2832 / 1e6)
    return build


def stdin_large(work):
    base = os.path.join(work, "grey1_64x64.png")
    write_png(base, 64, 64, 1, 0)
    out = os.path.join(work, "out", "stdin_large.png")
    path = request_file(work, "stdin_200mb", base, tiny_person(work), out, pad=100 * 1000 * 1000)
    return Prepared(path, path, out)


def jpeg_end(cut):
    def build(work):
        image = baseline_jpeg(64, 64, eoi=False)
        name = "jpeg_cut_scan" if cut else "jpeg_no_eoi"
        if cut:
            image = image[:image.index(b"\xff\xda") + 10 + 4]  # 4 of the scan's 16 bytes
        base = os.path.join(work, name + ".jpg")
        write(base, image)
        out = os.path.join(work, "out", name + ".png")
        return Prepared(request_file(work, name, base, tiny_person(work), out), base, out)
    return build


CASES = [
    Case("wide-134m-png", "1-bit grey PNG 134217728×1 base, PNG out", wide_base(134217728)),
    Case("wide-537m-png", "1-bit grey PNG 536870912×1 base, PNG out", wide_base(536870912), huge=True),
    Case("fit-16m-person", "RGBA PNG 16777216×1 person fitted to 1000×750", fit_wide_person),
    Case("jpeg-1px-hole", "1×1 JPEG + 1 GiB hole as base", jpeg_hole),
    Case("jpeg-fifo", "FIFO .jpg: JPEG start, then endless zero bytes", jpeg_fifo, fifo=True),
    Case("webp-riff-4gib", "1×1 WebP, RIFF header claims 4 GiB", webp_riff_claim),
    Case("webp-riff-hole", "1×1 WebP in a 1 GiB RIFF (hole)", webp_riff_hole),
    Case("webp-exif", "1×1 WebP with a 32 MiB EXIF chunk", webp_exif),
    Case("webp-chunk-hole", "1×1 WebP in a 1 GiB VP8L chunk (hole)", webp_chunk_hole),
    Case("webp-chunk-fifo", "FIFO .webp: 1×1 image in a 1 GiB VP8L chunk, then endless zero bytes",
         webp_chunk_fifo, fifo=True),
    Case("webp-alpha-hole", "1×1 lossy WebP with a 1 GiB ALPH chunk (hole)", webp_alpha_hole),
    Case("jpeg-prog-501", "progressive JPEG 16000² grey, 501 scans, as base", progressive(501, "jpg")),
    Case("jpeg-prog-501-com", "the same with FF FE 00 00 before its second SOS", progressive_501_com),
    Case("jpeg-prog-hole", "8×8 progressive JPEG without EOI + 4 GiB hole", progressive_hole),
    Case("jpeg-prog-fifo", "FIFO .jpg: 8×8 progressive JPEG without EOI, then endless zero bytes",
         progressive_fifo, fifo=True),
    Case("jpeg-prog-500", "progressive JPEG 16000² grey, 500 scans, JPEG out", progressive(500, "jpg"),
         slow=True),
    Case("jpeg-prog-501-refine", "progressive JPEG 16000² grey, 501 scans with refinements, as base",
         progressive(501, "jpg", refine=True), slow=True),
    Case("grey-23170-png", "1-bit grey PNG 23170² base, PNG out", grey_23170("png"), slow=True),
    Case("grey-23170-jpg", "1-bit grey PNG 23170² base, JPEG out", grey_23170("jpg"), slow=True),
    Case("photo-12mp-png", "12 MP photograph job (bench), PNG out", photo_12mp("png")),
    Case("photo-12mp-jpg", "12 MP photograph job (bench), JPEG out", photo_12mp("jpg")),
    Case("stdin-200mb", "request in 200 MB of white space, stdin a regular file", stdin_large),
    Case("jpeg-no-eoi", "64×64 JPEG, complete scan, no EOI", jpeg_end(cut=False)),
    Case("jpeg-cut-scan", "64×64 JPEG cut inside its scan data", jpeg_end(cut=True)),
]


# ---------------------------------------------------------------- running

class Outcome:
    def __init__(self, result, seconds=None, rss_mib=None):
        self.result, self.seconds, self.rss_mib = result, seconds, rss_mib


def open_fifo(path):
    """Both ends of the FIFO held open by this process, before the program starts: the program
    then finds a writer present, as it would on a device or a caller's pipe, and never reads a
    premature end. Returns (a read-write descriptor that keeps the FIFO open, a non-blocking
    write descriptor)."""
    hold = os.open(path, os.O_RDWR)
    return hold, os.open(path, os.O_WRONLY | os.O_NONBLOCK)


def feed_fifo(fds, start, stop):
    """Writes `start` and then zero bytes into the FIFO until `stop` is set."""
    hold, fd = fds
    data = memoryview(start)
    zeros = bytes(CHUNK)
    try:
        while not stop.is_set():
            if not data:
                data = memoryview(zeros)
            if select.select([], [fd], [], 0.05)[1]:
                try:
                    data = data[os.write(fd, data):]
                except BlockingIOError:
                    pass
    finally:
        os.close(fd)
        os.close(hold)


def warm_cache(prepared):
    """Reads the input and the request once, so that every run finds them in the page cache
    (a hole's first read costs seconds that the second does not pay) and the first binary
    of a comparison has no handicap."""
    for path in (prepared.shown, prepared.stdin):
        if path and stat.S_ISREG(os.stat(path).st_mode):
            with open(path, "rb", buffering=0) as f:
                while f.read(CHUNK):
                    pass


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                found.append(int(entry))
    return found


def shorten(text, limit=90):
    text = " ".join(text.split()).replace("|", "\\|")
    return text if len(text) <= limit else text[:limit - 1] + "…"


def run(binary, prepared, limit_bytes, timeout):
    """One run of the binary under /usr/bin/time -v with the address-space limit."""
    if prepared.stdin is None:
        return Outcome(prepared.note)
    if prepared.out and os.path.exists(prepared.out):
        os.remove(prepared.out)

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (limit_bytes, limit_bytes))

    stop = threading.Event()
    feeder = None
    if prepared.fifo_start is not None:
        # The descriptors are not inherited (Python opens them close-on-exec): the program
        # sees the writer only through the FIFO.
        fds = open_fifo(prepared.shown)
        feeder = threading.Thread(target=feed_fifo, args=(fds, prepared.fifo_start, stop), daemon=True)
        feeder.start()
    timed_out = False
    try:
        with tempfile.NamedTemporaryFile("r", suffix=".time") as report, open(prepared.stdin, "rb") as stdin:
            start = time.perf_counter()
            proc = subprocess.Popen(["/usr/bin/time", "-v", "-o", report.name, binary], stdin=stdin,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=limit)
            try:
                out, err = proc.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                timed_out = True
                for child in children_of(proc.pid):  # the program; time then writes its report
                    os.kill(child, signal.SIGKILL)
                out, err = proc.communicate()
            seconds = time.perf_counter() - start
            text = report.read()
    finally:
        stop.set()
        if feeder is not None:
            feeder.join()
    rss = re.search(r"Maximum resident set size \(kbytes\): (\d+)", text)
    rss_mib = int(rss.group(1)) / 1024 if rss else None
    killed = re.search(r"Command terminated by signal (\d+)", text)
    status = re.search(r"Exit status: (\d+)", text)
    line = out.decode(errors="replace").strip()
    if timed_out:
        result = f"killed after {timeout:g} s timeout"
    elif killed:
        sig = int(killed.group(1))
        result = f"killed by {signal.Signals(sig).name}" if sig in signal.valid_signals() else f"signal {sig}"
    else:
        try:
            parsed = json.loads(line.splitlines()[0]) if line else {}
        except ValueError:
            parsed = {"reason": f"no result line: {line[:60]!r}"}
        if parsed.get("ok") is True:
            size = os.path.getsize(prepared.out) if prepared.out and os.path.exists(prepared.out) else 0
            result = "ok" if size else "ok, but no output file"
        else:
            reason = parsed.get("reason", f"no result line, exit status {status.group(1) if status else '?'}")
            if "Memory limit exceeded" in reason or reason == "无法读取 stdin":
                reason = f"at the {limit_bytes / GIB:g} GiB limit: {reason}"
            result = "fail: " + reason
    if err.strip():
        result += f" (stderr: {err.decode(errors='replace').strip()[:60]})"
    if prepared.out and os.path.exists(prepared.out):
        os.remove(prepared.out)
    return Outcome(shorten(result), seconds, rss_mib)


def combine(outcomes):
    """The rounds of one binary on one case: the median seconds, the highest peak RSS, and the
    result, or every distinct result when the rounds did not agree."""
    results = list(dict.fromkeys(o.result for o in outcomes))
    times = sorted(o.seconds for o in outcomes if o.seconds is not None)
    peaks = [o.rss_mib for o in outcomes if o.rss_mib is not None]
    return Outcome(" / ".join(results), times[len(times) // 2] if times else None, max(peaks) if peaks else None)


def describe_bytes(prepared):
    if prepared.shown is None:
        return "–"
    info = os.stat(prepared.shown)
    if stat.S_ISFIFO(info.st_mode):
        return "FIFO, endless"
    on_disk = info.st_blocks * 512
    if on_disk < info.st_size // 2:
        return f"{info.st_size:,} ({on_disk // 1024:,} KiB on disk)"
    return f"{info.st_size:,}"


def per_mp(outcome, prepared):
    if prepared.megapixels is None or outcome.seconds is None or not outcome.result.startswith("ok"):
        return ""
    return f"{outcome.seconds * 1000 / prepared.megapixels:.1f}"


def seconds(outcome):
    return "" if outcome.seconds is None else f"{outcome.seconds:.2f}"


def rss(outcome):
    return "" if outcome.rss_mib is None else f"{outcome.rss_mib:,.0f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "velvane"))
    parser.add_argument("--compare", nargs=2, metavar=("OLD", "NEW"))
    parser.add_argument("--work", default=os.path.join(ROOT, "build", "hostile-work"))
    parser.add_argument("--only", help="comma-separated case names")
    parser.add_argument("--huge", action="store_true", help="also the 536870912 x 1 base")
    parser.add_argument("--skip-slow", action="store_true", help="leave out the 16000² and 23170² full decodes")
    parser.add_argument("--limit-gib", type=float, default=12.0, help="address-space limit of every run")
    parser.add_argument("--timeout", type=float, default=240.0, help="seconds before a run is killed")
    parser.add_argument("--fifo-seconds", type=float, default=30.0, help="seconds the FIFO case may run")
    parser.add_argument("--rounds", type=int, default=1,
                        help="runs of each binary on each case (median seconds, highest peak RSS)")
    parser.add_argument("--list", action="store_true", help="print the case names and stop")
    args = parser.parse_args()

    if args.list:
        for case in CASES:
            print(f"{case.name:16} {case.label}{' (--huge)' if case.huge else ''}{' (slow)' if case.slow else ''}")
        return
    only = set(args.only.split(",")) if args.only else None
    if only and only - {c.name for c in CASES}:
        sys.exit(f"unknown case: {', '.join(sorted(only - {c.name for c in CASES}))}")
    cases = [c for c in CASES if (c.name in only if only else
                                  (args.huge or not c.huge) and not (args.skip_slow and c.slow))]
    if args.rounds < 1:
        sys.exit("--rounds must be at least 1")
    binaries = args.compare or [args.binary]
    for binary in binaries:
        if not os.access(binary, os.X_OK):
            sys.exit(f"not an executable: {binary}")
    os.makedirs(os.path.join(args.work, "out"), exist_ok=True)
    limit_bytes = int(args.limit_gib * GIB)

    rows = []
    for case in cases:
        print(f"{case.name} ...", file=sys.stderr, flush=True)
        prepared = case.build(args.work)
        timeout = args.fifo_seconds if case.fifo else args.timeout
        warm_cache(prepared)
        runs = [[] for _ in binaries]
        for round_ in range(args.rounds):
            # Alternating which binary goes first: on a virtual machine the first run after a
            # pause takes memory the host has to provide again, and the run right after it
            # does not.
            order = list(range(len(binaries)))
            for i in (order if round_ % 2 == 0 else order[::-1]):
                runs[i].append(run(binaries[i], prepared, limit_bytes, timeout))
        outcomes = [combine(r) for r in runs]
        rows.append((case, prepared, outcomes))

    print(f"Address-space limit {args.limit_gib:g} GiB per run; seconds are wall time "
          f"({'the median of ' + str(args.rounds) + ' runs' if args.rounds > 1 else 'one run'}), "
          f"peak RSS from /usr/bin/time -v{' (the highest)' if args.rounds > 1 else ''}.\n")
    if args.compare:
        print(f"Before: `{args.compare[0]}`; after: `{args.compare[1]}`.\n")
        print("| input | file bytes | result before | result after | s before | s after "
              "| peak RSS MiB before | peak RSS MiB after | ms/MP before | ms/MP after |")
        print("|---|---:|---|---|---:|---:|---:|---:|---:|---:|")
        for case, prepared, (old, new) in rows:
            print(f"| {case.label} | {describe_bytes(prepared)} | {old.result} | {new.result} "
                  f"| {seconds(old)} | {seconds(new)} | {rss(old)} | {rss(new)} "
                  f"| {per_mp(old, prepared)} | {per_mp(new, prepared)} |")
    else:
        print(f"Binary: `{binaries[0]}`.\n")
        print("| input | file bytes | result | seconds | peak RSS MiB | ms/MP |")
        print("|---|---:|---|---:|---:|---:|")
        for case, prepared, (outcome,) in rows:
            print(f"| {case.label} | {describe_bytes(prepared)} | {outcome.result} | {seconds(outcome)} "
                  f"| {rss(outcome)} | {per_mp(outcome, prepared)} |")


if __name__ == "__main__":
    main()
