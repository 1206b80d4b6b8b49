#!/usr/bin/python3
"""The job with libvips, in one process through GObject introspection.

Single-threaded: VIPS_CONCURRENCY=1 in the environment (the harness sets it)
and vips_concurrency_set(1) here. The base is read sequentially, so libvips
streams it from the decoder to the encoder in strips.

- fit: resize with the lanczos3 kernel, hscale and vscale chosen for the
  exact target size;
- key: |person - key| per band, the band mean above tolerance (the summed
  distance above 3 * tolerance) gives 255, else 0;
- feather: from an xyz coordinate image, d = min(x, y, w-1-x, h-1-y), alpha =
  key * min(d, 6) / 6, rounded;
- composite: straight-alpha blend of the person over the base's patch under it
  (ifthenelse with blend, which mixes by condition / 255), inserted back into
  the base;
- save: pngsave compression 1, jpegsave Q 75 with subsample_mode off,
  webpsave lossless at Q 0 and effort 0 (its fastest).

Usage: peer_vips.py BASE PERSON OUT
(bench/peer_worker.py runs the same compose() again and again in one process.)
"""

import os
import sys

import gi

gi.require_version("Vips", "8.0")
from gi.repository import GObject, Vips  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import job  # noqa: E402


def call(name, **args):
    """Builds one libvips operation; returns its "out" image when it has one.
    A trailing underscore in an argument name stands for a Python keyword (in_)."""
    op = Vips.Operation.new(name)
    for key, value in args.items():
        if isinstance(value, (list, tuple)):
            value = Vips.ArrayDouble.new([float(v) for v in value])
        GObject.Object.set_property(op, key.rstrip("_"), value)
    op = Vips.cache_operation_build(op)
    if op is None:
        sys.exit(f"{name}: {Vips.error_buffer()}")
    out = GObject.Object.get_property(op, "out") if op.find_property("out") is not None else None
    # A built operation holds a reference to each of its outputs; without dropping them every image
    # of a call stays alive as long as the process, which in a warm worker grows with every call.
    op.unref_outputs()
    return out


def distance_to_edge(coords, band, length):
    """min(c, length - 1 - c) for one band of an xyz image, as float."""
    c = call("extract_band", in_=coords, band=band)
    c = call("cast", in_=c, format=Vips.BandFormat.FLOAT)
    mirrored = call("linear", in_=c, a=[-1.0], b=[length - 1.0])
    nearer = call("relational", left=c, right=mirrored, relational=Vips.OperationRelational.LESS)
    return call("ifthenelse", cond=nearer, in1=c, in2=mirrored)


def setup(threads=1, cache=True):
    """Starts libvips once per process: with `threads` worker threads (None: its default, one per
    CPU the process may run on), and without cache no operation is kept for reuse by a later call."""
    Vips.init(sys.argv[0])
    if threads is not None:
        Vips.concurrency_set(threads)
    if not cache:
        Vips.cache_set_max(0)
        Vips.cache_set_max_files(0)


def compose(base_path, person_path, out_path):
    base = call("jpegload", filename=base_path, access=Vips.Access.SEQUENTIAL)
    person = call("pngload", filename=person_path)
    base_w, base_h = base.props.width, base.props.height
    tw, th = job.target_size(base_w, base_h)
    left, top = job.offset(base_w, base_h)

    fitted = call("resize", in_=person, scale=tw / person.props.width, vscale=th / person.props.height,
                  kernel=Vips.Kernel.LANCZOS3)
    if (fitted.props.width, fitted.props.height) != (tw, th):
        fitted = call("crop", input=call("embed", in_=fitted, x=0, y=0, width=tw, height=th,
                                         extend=Vips.Extend.COPY), left=0, top=0, width=tw, height=th)
    fitted = call("extract_band", in_=fitted, band=0, n=3)

    diff = call("abs", in_=call("linear", in_=fitted, a=[1.0, 1.0, 1.0], b=[-float(k) for k in job.KEY]))
    keep = call("relational_const", in_=call("bandmean", in_=diff), relational=Vips.OperationRelational.MORE,
                c=[float(job.TOLERANCE)])

    coords = call("xyz", width=tw, height=th)
    dx = distance_to_edge(coords, 0, tw)
    dy = distance_to_edge(coords, 1, th)
    d = call("ifthenelse", cond=call("relational", left=dx, right=dy, relational=Vips.OperationRelational.LESS),
             in1=dx, in2=dy)
    band = call("relational_const", in_=d, relational=Vips.OperationRelational.LESS, c=[float(job.FEATHER)])
    d = call("ifthenelse", cond=band, in1=d, in2=Vips.Image.new_from_image(d, [float(job.FEATHER)]))
    ramp = call("linear", in_=d, a=[255.0 / job.FEATHER], b=[0.5])
    alpha = call("cast", in_=call("ifthenelse", cond=keep, in1=ramp, in2=Vips.Image.new_from_image(ramp, [0.0])),
                 format=Vips.BandFormat.UCHAR)

    under = call("extract_area", input=base, left=left, top=top, width=tw, height=th)
    patch = call("ifthenelse", cond=alpha, in1=fitted, in2=under, blend=True)
    canvas = call("insert", main=base, sub=patch, x=left, y=top)

    ext = os.path.splitext(out_path)[1].lower()
    if ext == ".png":
        call("pngsave", in_=canvas, filename=out_path, compression=1)
    elif ext in (".jpg", ".jpeg"):
        call("jpegsave", in_=canvas, filename=out_path, Q=75, subsample_mode=Vips.ForeignSubsample.OFF)
    elif ext == ".webp":
        call("webpsave", in_=canvas, filename=out_path, lossless=True, Q=0, effort=0)
    else:
        sys.exit(f"no encoder for {ext}")


def main():
    setup()
    compose(*sys.argv[1:4])


if __name__ == "__main__":
    main()
