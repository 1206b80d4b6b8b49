#!/usr/bin/env python3
"""Calling velvane from Python with the standard library alone.

compose() runs one request: it starts velvane, writes the request to its
standard input, closes it, and reads the one result line. A failure raises
ComposeError carrying velvane's reason; a run that takes too long is killed
(subprocess.TimeoutExpired).

Run as a program, it composes the shipped samples into OUT_DIR (default
out/examples) and checks that the image is there:

    python3 examples/compose.py [OUT_DIR]

velvane is taken from $VELVANE, or else from PATH.
"""
import json
import os
import subprocess
import sys
from pathlib import Path


class ComposeError(Exception):
    """velvane reported a failure (reason is its text) or gave no result."""

    def __init__(self, reason: str, status: int):
        super().__init__(reason)
        self.reason = reason
        self.status = status


def compose(request: dict, velvane: str = "velvane", timeout: float = 60) -> dict:
    """Runs one request; returns the success line as a dict."""
    run = subprocess.run([velvane], input=json.dumps(request).encode(),
                         stdout=subprocess.PIPE, timeout=timeout, check=False)
    if run.returncode not in (0, 1):
        raise ComposeError(f"velvane ended with status {run.returncode} without a result",
                           run.returncode)
    result = json.loads(run.stdout)
    if run.returncode != 0:
        raise ComposeError(result["reason"], run.returncode)
    return result


def main() -> None:
    samples = Path(__file__).resolve().parent.parent / "samples"
    out_dir = Path(sys.argv[1] if len(sys.argv) > 1 else "out/examples")
    velvane = os.environ.get("VELVANE", "velvane")
    request = {
        "base": str(samples / "background.png"),
        "person": str(samples / "person-green.png"),
        "out": str(out_dir / "compose-py.jpg"),
        "box": {"x": 0.12, "y": 0.42, "w": 0.25, "h": 0.56},
        "chroma": [0, 255, 0], "tolerance": 40, "feather": 3,
    }
    result = compose(request, velvane)
    out = Path(result["out"])
    if not out.is_file() or out.stat().st_size == 0:
        sys.exit(f"{out} was not written")
    print(f"wrote {out}: {result['width']} x {result['height']} ({result['engine']})")

    try:
        compose(dict(request, base=str(samples / "missing.png")), velvane)
        sys.exit("a missing base image did not fail")
    except ComposeError as failure:
        print(f"a missing base fails as it should: {failure.reason}")


if __name__ == "__main__":
    main()
