#!/usr/bin/python3
"""The job with Pillow and numpy, single-threaded (neither starts threads for
these calls).

- fit: Image.resize to the exact target size with Image.LANCZOS;
- key: numpy, int16 |R - kr| + |G - kg| + |B - kb| > 3 * tolerance keeps the
  pixel (255), else 0;
- feather: a float mask min(1, min(x, y, w-1-x, h-1-y) / 6) from two 1-D
  edge distances, alpha = rint(key * mask);
- composite: Image.paste with the alpha as mask (a straight-alpha blend over
  the opaque base);
- save: PNG compress_level 1, JPEG quality 75 subsampling 0 (4:4:4),
  WebP lossless at method 0 and quality 0 (its fastest).

Usage: peer_pillow.py BASE PERSON OUT
(bench/peer_worker.py runs the same compose() again and again in one process.)
"""

import os
import sys

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import job  # noqa: E402


def compose(base_path, person_path, out_path):
    base = Image.open(base_path)
    base.load()
    person = Image.open(person_path).convert("RGB")
    tw, th = job.target_size(*base.size)
    left, top = job.offset(*base.size)

    fitted = person.resize((tw, th), Image.LANCZOS)
    rgb = np.asarray(fitted).astype(np.int16)
    key = np.asarray(job.KEY, dtype=np.int16)
    keep = np.abs(rgb - key).sum(axis=2) > 3 * job.TOLERANCE

    xs = np.arange(tw)
    ys = np.arange(th)
    dx = np.minimum(xs, tw - 1 - xs)
    dy = np.minimum(ys, th - 1 - ys)
    mask = np.minimum(1.0, np.minimum(dy[:, None], dx[None, :]) / job.FEATHER)
    alpha = np.rint(keep * 255.0 * mask).astype(np.uint8)

    base.paste(fitted, (left, top), Image.fromarray(alpha, "L"))

    ext = os.path.splitext(out_path)[1].lower()
    if ext == ".png":
        base.save(out_path, "PNG", compress_level=1)
    elif ext in (".jpg", ".jpeg"):
        base.save(out_path, "JPEG", quality=75, subsampling=0)
    elif ext == ".webp":
        base.save(out_path, "WEBP", lossless=True, method=0, quality=0)
    else:
        sys.exit(f"no encoder for {ext}")


def main():
    compose(*sys.argv[1:4])


if __name__ == "__main__":
    main()
