#!/usr/bin/env python3
"""Draws the two sample images the demo composes: a landscape background and a
figure on a pure green backdrop. Plain Python, no imaging library; writes 8-bit
RGB PNG files. Run once; the outputs are committed next to this script."""
import math
import struct
import zlib
from pathlib import Path


def write_png(path, width, height, rows):
    raw = b"".join(b"\x00" + bytes(r) for r in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    Path(path).write_bytes(png)


def clamp(v):
    return 0 if v < 0 else 255 if v > 255 else int(v + 0.5)


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def background(width=960, height=640):
    rows = []
    sun_x, sun_y, sun_r = 0.72 * width, 0.28 * height, 0.07 * height
    for y in range(height):
        row = bytearray()
        for x in range(width):
            sky = mix((70, 120, 200), (250, 200, 150), y / (0.62 * height))
            d = math.hypot(x - sun_x, y - sun_y)
            if d < sun_r:
                c = (255, 240, 190)
            else:
                glow = max(0.0, 1.0 - (d - sun_r) / (3.5 * sun_r))
                c = mix(sky, (255, 230, 170), glow * glow)
            far = 0.55 * height + 0.06 * height * math.sin(x / width * 7.0 + 1.3) + 0.02 * height * math.sin(x / 23.0)
            near = 0.70 * height + 0.08 * height * math.sin(x / width * 4.0 + 0.2) + 0.01 * height * math.sin(x / 9.0)
            if y > near:
                t = (y - near) / (height - near)
                c = mix((60, 120, 50), (30, 70, 30), t)
                c = mix(c, (20, 40, 20), 0.15 * (1 + math.sin(x * 0.9 + y * 1.7)) / 2)
            elif y > far:
                t = (y - far) / max(1.0, near - far)
                c = mix((110, 130, 160), (80, 110, 110), t)
            row += bytes(clamp(v) for v in c)
        rows.append(row)
    return width, height, rows


def person(width=400, height=600):
    green = (0, 255, 0)
    samples = 4  # supersampling per axis for anti-aliased edges

    def inside(px, py):
        # Head, neck, torso with shoulders, arms; shading returned with the hit.
        hx, hy, hr = 0.5 * width, 0.2 * height, 0.11 * height
        if math.hypot(px - hx, (py - hy) * 0.9) < hr:
            shade = 1.0 - 0.35 * max(0.0, (px - hx) / hr)
            return mix((235, 190, 160), (190, 140, 115), 1 - shade)
        if abs(px - hx) < 0.07 * width and hy + 0.8 * hr < py < 0.36 * height:
            return (200, 150, 125)
        top = 0.34 * height
        if py > top:
            half = 0.19 * width + 0.12 * width * min(1.0, (py - top) / (0.08 * height))
            half = min(half, 0.31 * width) - 0.04 * width * max(0.0, (py - 0.6 * height) / (0.4 * height))
            if abs(px - hx) < half:
                stripe = 0.5 + 0.5 * math.sin(py / 11.0)
                return mix((40, 70, 160), (60, 100, 200), stripe * (1 - abs(px - hx) / half))
        return None

    rows = []
    for y in range(height):
        row = bytearray()
        for x in range(width):
            acc = [0.0, 0.0, 0.0]
            for sy in range(samples):
                for sx in range(samples):
                    c = inside(x + (sx + 0.5) / samples, y + (sy + 0.5) / samples) or green
                    for i in range(3):
                        acc[i] += c[i]
            row += bytes(clamp(v / (samples * samples)) for v in acc)
        rows.append(row)
    return width, height, rows


if __name__ == "__main__":
    here = Path(__file__).resolve().parent
    write_png(here / "background.png", *background())
    write_png(here / "person-green.png", *person())
