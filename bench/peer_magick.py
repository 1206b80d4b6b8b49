#!/usr/bin/python3
"""The job as one ImageMagick `convert` command, single-threaded
(-limit thread 1; the harness also sets MAGICK_THREAD_LIMIT=1).

- fit: -filter Lanczos -resize WxH! (exact size, stretched);
- key: the exact summed distance with fast operators, no -fx: -compose
  difference against a canvas of the key colour gives |P - K| per channel,
  -separate and -evaluate-sequence add sum the three channels, -threshold at
  3 * tolerance (in 16-bit quantum units) gives 0 where keyed and white
  elsewhere (-fuzz with -transparent measures a Euclidean distance instead, so
  it is not used);
- feather: a mask built from a white core 12 pixels smaller than the person
  with six 1-pixel borders of gray(255 * d / 6) around it, so the ring at
  distance d holds min(d, 6) / 6; multiplied into the key mask and copied into
  the person's alpha (-compose CopyOpacity);
- composite: -geometry +X+Y -compose over over the base;
- save: PNG at zlib level 1 (png:compression-level=1), JPEG -quality 75
  -sampling-factor 1x1 with the standard Huffman tables, WebP lossless at
  method 0 and quality 1, its fastest (ImageMagick reads -quality 0 as unset
  and then uses 75).

The harness runs the command directly; as a script it runs it too:
peer_magick.py BASE PERSON OUT
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import job  # noqa: E402

CONVERT = "/usr/bin/convert"


def magick_args(base, person, out, base_w, base_h):
    tw, th = job.target_size(base_w, base_h)
    left, top = job.offset(base_w, base_h)
    f = job.FEATHER
    key = "#%02x%02x%02x" % job.KEY
    mask = ["(", "-compose", "over", "-size", f"{tw - 2 * f}x{th - 2 * f}", "xc:white"]  # -border composes with -compose
    for d in range(f - 1, -1, -1):
        mask += ["-bordercolor", f"gray({255.0 * d / f:.4f})", "-border", "1"]
    mask += [")"]
    args = [CONVERT, "-limit", "thread", "1", base,
            "(", person, "-filter", "Lanczos", "-resize", f"{tw}x{th}!",
            "(", "+clone", "(", "+clone", "-fill", key, "-colorize", "100", ")",
            "-compose", "difference", "-composite",
            "-separate", "-evaluate-sequence", "add", "-threshold", str(3 * job.TOLERANCE * 257),
            *mask, "-compose", "multiply", "-composite", ")",
            "-alpha", "off", "-compose", "CopyOpacity", "-composite", ")",
            "-geometry", f"+{left}+{top}", "-compose", "over", "-composite"]
    ext = os.path.splitext(out)[1].lower()
    if ext == ".png":
        args += ["-define", "png:compression-level=1"]
    elif ext in (".jpg", ".jpeg"):
        args += ["-quality", "75", "-sampling-factor", "1x1", "-define", "jpeg:optimize-coding=false"]
    elif ext == ".webp":
        args += ["-define", "webp:lossless=true", "-define", "webp:method=0", "-quality", "1"]
    return args + [out]


def image_size(path):
    out = subprocess.run(["/usr/bin/identify", "-format", "%w %h", path], capture_output=True, text=True, check=True)
    w, h = out.stdout.split()
    return int(w), int(h)


if __name__ == "__main__":
    base, person, out = sys.argv[1:4]
    os.environ["MAGICK_THREAD_LIMIT"] = "1"
    sys.exit(subprocess.run(magick_args(base, person, out, *image_size(base))).returncode)
