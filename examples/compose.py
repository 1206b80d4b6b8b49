#!/usr/bin/env python3
"""Calling velvane from Python with the standard library alone.

compose() runs one request: it starts velvane, writes the request to its
standard input, closes it, and reads the one result line. A failure raises
ComposeError carrying velvane's reason and its code; a run that ends without a
result (killed by a signal, or by the timeout) raises ComposeError carrying
the signal and whether the timeout ended it.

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
from signal import Signals

# The fixed texts a reason starts with, and the code a program can match. A
# text ending in ": " is followed by a detail; the others stand alone.
REASON_CODES = (
    ("无法读取 stdin", "STDIN"),
    ("JSON 解析失败: ", "JSON"),
    ("不支持的操作: ", "OP"),
    ("base / person / out 三个路径都必须给出", "PATHS"),
    ("底图读取失败: ", "BASE"),
    ("人物图读取失败: ", "PERSON"),
    ("box.w / box.h 必须大于 0", "BOX"),
    ("创建输出目录失败: ", "OUTDIR"),
    ("保存输出失败: ", "SAVE"),
)


def reason_code(reason: str) -> str | None:
    """The code of velvane's reason; None for a text that is none of its reasons."""
    for text, code in REASON_CODES:
        if reason == text or (text.endswith(": ") and reason.startswith(text)):
            return code
    return None


class ComposeError(Exception):
    """velvane reported a failure, or ended without a result.

    reason, code: velvane's reason and its code (None without a result).
    status: the exit status (None when a signal ended the run).
    signal: the name of the signal that ended the run, such as "SIGTERM" (None
    when it exited). timed_out: the run passed the timeout and was killed.
    """

    def __init__(self, message: str, *, reason: str | None = None, code: str | None = None,
                 status: int | None = None, signal: str | None = None, timed_out: bool = False):
        super().__init__(message)
        self.reason, self.code, self.status = reason, code, status
        self.signal, self.timed_out = signal, timed_out


def compose(request: dict, velvane: str = "velvane", timeout: float = 60) -> dict:
    """Runs one request; returns the success line as a dict."""
    try:
        run = subprocess.run([velvane], input=json.dumps(request).encode(),
                             stdout=subprocess.PIPE, timeout=timeout, check=False)
    except subprocess.TimeoutExpired:
        # subprocess.run has killed the run (SIGKILL) and waited for it.
        raise ComposeError(f"velvane gave no result: killed by SIGKILL after the {timeout} s timeout",
                           signal="SIGKILL", timed_out=True) from None
    try:
        result = json.loads(run.stdout)
    except ValueError:
        result = None  # no complete result line
    if run.returncode == 0 and isinstance(result, dict) and result.get("ok") is True:
        return result
    if run.returncode == 1 and isinstance(result, dict) and result.get("ok") is False:
        reason = result["reason"]
        raise ComposeError(reason, reason=reason, code=reason_code(reason), status=1)
    if run.returncode < 0:
        signal = Signals(-run.returncode).name
        raise ComposeError(f"velvane gave no result: killed by {signal}", signal=signal)
    raise ComposeError(f"velvane gave no result: status {run.returncode}", status=run.returncode)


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
        if failure.code != "BASE":
            sys.exit(f"a missing base image failed with {failure.code}: {failure}")
        print(f"a missing base fails as it should: {failure.code} {failure.reason}")


if __name__ == "__main__":
    main()
