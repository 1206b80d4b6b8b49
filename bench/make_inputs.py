#!/usr/bin/python3
"""Makes the benchmark's inputs, the same bytes on every run with the same
Debian packages:

- base_2mp.jpg, base_12mp.jpg, base_48mp.jpg: a real photograph (Dune.jpg
  of Debian's mate-backgrounds, GPL-2+, 1680 x 1050) cropped to 3:2, scaled
  with Lanczos to 1732 x 1155, 4240 x 2832 and 8480 x 5664, with a mild
  Gaussian grain (sigma 1.5 of 255 per channel plus 1.5 shared) so that the
  enlarged sizes keep pixel-level detail as a camera's files do; baseline JPEG,
  quality 92, 4:2:0.
- person.png: 1000 x 1500 RGB, a shaded, textured figure with anti-aliased
  edges on a pure green (0, 255, 0) backdrop.
- person_2mp.png, person_12mp.png, person_48mp.png: person.png scaled with
  Pillow's Lanczos to exactly the job's box on each base, so that the job on
  them fits nothing and every stage grows with the base (the scaled job).
- base_tiled_12mp.jpg, base_tiled_48mp.jpg and person_tiled_{2,12,48}mp.png:
  the 2 MP base (before JPEG) and person_2mp.png mirror-tiled to each size, so
  that every size carries the same detail per pixel and costs a codec the same
  per megapixel (the tiled job, which judges linearity; base_2mp.jpg is its
  2 MP base). The tiled persons' deflate streams look back 512 bytes only, so
  that the copies of the tile in one row are not coded as repeats.

Usage: make_inputs.py WORK_DIR
"""

import hashlib
import io
import os
import struct
import sys
import zlib

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import job  # noqa: E402

PHOTO = "/usr/share/backgrounds/mate/nature/Dune.jpg"
BASE_SIZES = {"2mp": (1732, 1155), "12mp": (4240, 2832), "48mp": (8480, 5664)}
PERSON_SIZE = (1000, 1500)
GREEN = np.array([0.0, 255.0, 0.0], dtype=np.float32)
STRIP_ROWS = 512  # grain is added in strips so 48 MP never needs a float copy of the whole image


def make_base(photo, size, seed, path):
    w, h = size
    src_w, src_h = photo.size
    crop_w = min(src_w, src_h * 3 // 2)
    crop_h = crop_w * 2 // 3
    left, top = (src_w - crop_w) // 2, (src_h - crop_h) // 2
    scaled = photo.crop((left, top, left + crop_w, top + crop_h)).resize((w, h), Image.LANCZOS)
    pixels = np.asarray(scaled).copy()
    rng = np.random.default_rng(seed)
    for y0 in range(0, h, STRIP_ROWS):
        y1 = min(h, y0 + STRIP_ROWS)
        strip = pixels[y0:y1].astype(np.float32)
        shared = rng.normal(0.0, 1.5, size=(y1 - y0, w, 1)).astype(np.float32)
        own = rng.normal(0.0, 1.5, size=(y1 - y0, w, 3)).astype(np.float32)
        pixels[y0:y1] = np.clip(np.rint(strip + shared + own), 0, 255).astype(np.uint8)
    save_base(pixels, path)
    return pixels


def save_base(pixels, path):
    Image.fromarray(pixels, "RGB").save(path, "JPEG", quality=92, subsampling=2, optimize=False, progressive=False)


def mirror_tile(pixels, w, h):
    """The image repeated to w x h, every other copy mirrored so that no seam is an edge."""
    tile_h, tile_w = pixels.shape[:2]
    row = np.concatenate([pixels if i % 2 == 0 else pixels[:, ::-1] for i in range(-(-w // tile_w))], axis=1)
    return np.ascontiguousarray(np.concatenate([row if j % 2 == 0 else row[::-1] for j in range(-(-h // tile_h))],
                                               axis=0)[:h, :w])


def save_png_short_window(pixels, path):
    """pixels as an RGB PNG whose deflate stream only looks 512 bytes back. With deflate's usual
    32 KiB the copies of a tiled image within one row are coded as repeats of each other, so a
    wider tiling would load faster per pixel than the tile alone (2.2 x smaller per pixel at
    48 MP); 512 bytes are less than one row of the tile, so every size is coded alike."""
    buffer = io.BytesIO()
    Image.fromarray(pixels, "RGB").save(buffer, "PNG")
    data = buffer.getvalue()
    chunks, at = [], 8
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        chunks.append((kind, data[at + 8:at + 8 + length]))
        at += 12 + length
    rows = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    # Raw deflate with the short window under the usual zlib header (deflate, 32 KiB window, default
    # level; a stream that uses less of its window than it declares is as valid) and Adler-32.
    coder = zlib.compressobj(6, zlib.DEFLATED, -9)
    stream = b"\x78\x9c" + coder.compress(rows) + coder.flush() + struct.pack(">I", zlib.adler32(rows))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    out = [data[:8]]
    for kind, body in chunks:
        if kind == b"IDAT":
            if stream:
                out.append(chunk(b"IDAT", stream))
                stream = b""
        else:
            out.append(chunk(kind, body))
    with open(path, "wb") as f:
        f.write(b"".join(out))


def value_noise(rng, w, h, cells, octaves):
    """Smooth multi-octave noise in [-1, 1]: random lattices scaled up bicubically."""
    total = np.zeros((h, w), dtype=np.float32)
    amp, norm = 1.0, 0.0
    for o in range(octaves):
        n = cells * (2**o)
        lattice = rng.uniform(-1.0, 1.0, size=(n + 1, max(2, n * w // h) + 1)).astype(np.float32)
        up = Image.fromarray(lattice, "F").resize((w, h), Image.BICUBIC)
        total += amp * np.asarray(up)
        norm += amp
        amp *= 0.5
    return total / norm


def capsule(px, py, a, b, r):
    """Signed distance to a capsule from a to b of radius r, and the depth
    fraction (0 on the axis, 1 at the rim) with the outward direction, for shading."""
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / max(dx * dx + dy * dy, 1e-6)
    t = np.clip(t, 0.0, 1.0)
    cx, cy = ax + t * dx, ay + t * dy
    ox, oy = px - cx, py - cy
    dist = np.sqrt(ox * ox + oy * oy)
    return dist - r, ox / r, oy / r


def ellipse(px, py, c, radii):
    ox, oy = (px - c[0]) / radii[0], (py - c[1]) / radii[1]
    k = np.sqrt(ox * ox + oy * oy)
    return (k - 1.0) * min(radii), ox, oy


def make_person(path):
    w, h = PERSON_SIZE
    rng = np.random.default_rng(7)
    py, px = np.mgrid[0:h, 0:w].astype(np.float32)
    fabric = value_noise(rng, w, h, 24, 4)
    coarse = value_noise(rng, w, h, 4, 3)
    hair_noise = value_noise(rng, w, h, 40, 3)

    # Parts from back to front: (signed distance, normal x, normal y, colour, texture).
    shirt = (60.0, 95.0, 170.0)
    sleeve = (52.0, 84.0, 156.0)
    skin = (224.0, 172.0, 140.0)
    trousers = (58.0, 54.0, 66.0)
    shoe = (92.0, 52.0, 30.0)
    hair = (70.0, 42.0, 26.0)
    parts = []
    for side in (-1, 1):
        sx = lambda x: 500 + side * x  # noqa: E731
        parts.append((capsule(px, py, (sx(72), 930), (sx(82), 1400), 74), trousers, 0.10))
        parts.append((ellipse(px, py, (sx(96), 1448), (92, 40)), shoe, 0.05))
        parts.append((capsule(px, py, (sx(168), 520), (sx(222), 790), 56), sleeve, 0.14))
        parts.append((capsule(px, py, (sx(222), 800), (sx(206), 1020), 44), skin, 0.03))
        parts.append((ellipse(px, py, (sx(204), 1068), (46, 56)), skin, 0.03))
    parts.append((capsule(px, py, (430, 910), (570, 910), 92), trousers, 0.10))
    parts.append((capsule(px, py, (500, 560), (500, 840), 168), shirt, 0.16))
    parts.append((capsule(px, py, (370, 500), (630, 500), 66), shirt, 0.16))
    parts.append((capsule(px, py, (500, 360), (500, 450), 44), skin, 0.03))
    parts.append((ellipse(px, py, (500, 265), (104, 134)), skin, 0.03))
    d, nx, ny = ellipse(px, py, (500, 232), (116, 118))
    d = np.where(py < 250, d, d + (py - 250) * 2.5) + hair_noise * 9.0
    parts.append(((d, nx, ny), hair, 0.25))

    colour = np.zeros((h, w, 3), dtype=np.float32)
    cover = np.zeros((h, w), dtype=np.float32)
    light = np.array([-0.45, -0.55, 0.70], dtype=np.float32)
    light /= np.linalg.norm(light)
    for (dist, nx, ny), base, texture in parts:
        cov = np.clip(0.5 - dist / 1.6, 0.0, 1.0)  # edge over about 1.6 px, as a lens draws it
        nxy = np.clip(nx * nx + ny * ny, 0.0, 1.0)
        nz = np.sqrt(1.0 - nxy)
        shade = 0.35 + 0.75 * np.clip(nx * light[0] + ny * light[1] + nz * light[2], 0.0, 1.0)
        tex = 1.0 + texture * fabric + 0.06 * coarse
        part = np.asarray(base, dtype=np.float32)[None, None, :] * (shade * tex)[:, :, None]
        colour = colour * (1.0 - cov[:, :, None]) + part * cov[:, :, None]
        cover = cover + (1.0 - cover) * cov

    # Eyes and mouth: small dark marks with soft edges.
    for cx in (462, 538):
        dist, _, _ = ellipse(px, py, (cx, 292), (13, 8))
        cov = np.clip(0.5 - dist / 1.2, 0.0, 1.0)[:, :, None]
        colour = colour * (1.0 - cov) + np.array([40.0, 30.0, 30.0]) * cov
    dist, _, _ = ellipse(px, py, (500, 352), (30, 7))
    cov = np.clip(0.5 - dist / 1.2, 0.0, 1.0)[:, :, None]
    colour = colour * (1.0 - cov) + np.array([150.0, 70.0, 70.0]) * cov

    out = GREEN[None, None, :] * (1.0 - cover[:, :, None]) + colour
    Image.fromarray(np.clip(np.rint(out), 0, 255).astype(np.uint8), "RGB").save(path, "PNG")


def main():
    work = sys.argv[1]
    os.makedirs(work, exist_ok=True)
    with open(__file__, "rb") as f:
        stamp = hashlib.sha256(f.read()).hexdigest()
    stamp_path = os.path.join(work, "inputs.stamp")
    names = [f"base_{k}.jpg" for k in BASE_SIZES] + ["person.png"] + [f"person_{k}.png" for k in BASE_SIZES]
    names += [f"base_tiled_{k}.jpg" for k in BASE_SIZES if k != "2mp"] + [f"person_tiled_{k}.png" for k in BASE_SIZES]
    if os.path.exists(stamp_path) and all(os.path.exists(os.path.join(work, n)) for n in names):
        with open(stamp_path) as f:
            if f.read().strip() == stamp:
                return
    if not os.path.exists(PHOTO):
        sys.exit(f"missing {PHOTO}: run bench/setup.sh (Debian package mate-backgrounds)")
    photo = Image.open(PHOTO).convert("RGB")
    bases = {key: make_base(photo, size, seed + 1, os.path.join(work, f"base_{key}.jpg"))
             for seed, (key, size) in enumerate(BASE_SIZES.items())}
    for key, (w, h) in BASE_SIZES.items():
        if key != "2mp":
            save_base(mirror_tile(bases["2mp"], w, h), os.path.join(work, f"base_tiled_{key}.jpg"))
    del bases
    make_person(os.path.join(work, "person.png"))
    with Image.open(os.path.join(work, "person.png")) as person:
        for key, (w, h) in BASE_SIZES.items():
            person.resize(job.target_size(w, h), Image.LANCZOS).save(os.path.join(work, f"person_{key}.png"), "PNG")
    small_person = np.asarray(Image.open(os.path.join(work, "person_2mp.png")).convert("RGB"))
    for key, (w, h) in BASE_SIZES.items():
        save_png_short_window(mirror_tile(small_person, *job.target_size(w, h)),
                              os.path.join(work, f"person_tiled_{key}.png"))
    with open(stamp_path, "w") as f:
        f.write(stamp + "\n")


if __name__ == "__main__":
    main()
