#!/usr/bin/env python3
"""examples/compose.py against a velvane program: a success, every failure a
request can cause with its code, a run killed by a signal, and a run ended by
the timeout.

    VELVANE=PROGRAM python3 tests/callers/compose_py_test.py

A run that has to be killed reads its base image from a FIFO that the test
holds open and never writes, so it waits there until a signal ends it.
"""
import concurrent.futures
import os
import shutil
import signal
import sys
import tempfile
import time
import unittest
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent.parent
sys.path.insert(0, str(SOURCE / "examples"))
import compose as example  # noqa: E402

VELVANE = os.path.abspath(os.environ["VELVANE"])
SAMPLES = SOURCE / "samples"
BOX = {"x": 0.12, "y": 0.42, "w": 0.25, "h": 0.56}


def velvane_child() -> int:
    """The pid of the velvane this process started, once it runs velvane."""
    program = os.path.realpath(VELVANE)
    for _ in range(2000):
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                parent = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
                if parent == os.getpid() and os.readlink(entry / "exe") == program:
                    return int(entry.name)
            except OSError:
                continue  # ended meanwhile
        time.sleep(0.01)
    raise AssertionError("velvane did not start")


class ComposeTest(unittest.TestCase):
    def setUp(self) -> None:
        self.work = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.work)
        self.request = {"base": str(SAMPLES / "background.png"), "person": str(SAMPLES / "person-green.png"),
                        "out": str(self.work / "out" / "compose.png"), "box": BOX}

    def stalled_request(self) -> dict:
        """A request whose run waits for its base image until it is killed."""
        fifo = self.work / "stall.png"
        os.mkfifo(fifo)
        writer = os.open(fifo, os.O_RDWR)  # a writer that never writes
        self.addCleanup(os.close, writer)
        return dict(self.request, base=str(fifo))

    def test_success_returns_the_result_line(self) -> None:
        result = example.compose(self.request, VELVANE)
        self.assertEqual(result, {"engine": result["engine"], "height": 640, "ok": True,
                                  "out": self.request["out"], "width": 960})
        self.assertTrue(result["engine"].startswith("velvane/"))
        self.assertGreater(Path(self.request["out"]).stat().st_size, 0)

    def test_failures_carry_reason_and_code(self) -> None:
        (self.work / "file").touch()
        cases = [
            ("OP", {"op": "resize"}, "不支持的操作: resize"),
            ("PATHS", {"out": ""}, "base / person / out 三个路径都必须给出"),
            ("BASE", {"base": str(self.work / "missing.png")}, "底图读取失败: No such file or directory (os error 2)"),
            ("PERSON", {"person": str(self.work / "missing.png")}, "人物图读取失败: No such file or directory (os error 2)"),
            ("BOX", {"box": {"w": 0, "h": 0.5}}, "box.w / box.h 必须大于 0"),
            ("OUTDIR", {"out": str(self.work / "file" / "dir" / "o.png")}, "创建输出目录失败: "),
            ("SAVE", {"out": str(self.work / "o.txt")}, "保存输出失败: "),
        ]
        for code, change, reason in cases:
            with self.subTest(code):
                with self.assertRaises(example.ComposeError) as caught:
                    example.compose(dict(self.request, **change), VELVANE)
                failure = caught.exception
                self.assertEqual(failure.code, code)
                self.assertTrue(failure.reason.startswith(reason), failure.reason)
                self.assertEqual(str(failure), failure.reason)
                self.assertEqual((failure.status, failure.signal, failure.timed_out), (1, None, False))

    def test_reason_code_of_every_text(self) -> None:
        for text, code in example.REASON_CODES:
            with self.subTest(code):
                self.assertEqual(example.reason_code(text), code)
                detailed = text + "a detail" if text.endswith(": ") else text
                self.assertEqual(example.reason_code(detailed), code)
        for other in ["", "无法读取 stdin: x", "box.w / box.h 必须大于 0 ", "底图读取失败:", "JSON 解析失败"]:
            with self.subTest(other):
                self.assertIsNone(example.reason_code(other))

    def test_killed_run_carries_the_signal(self) -> None:
        request = self.stalled_request()
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            running = pool.submit(example.compose, request, VELVANE, 600)
            os.kill(velvane_child(), signal.SIGTERM)
            with self.assertRaises(example.ComposeError) as caught:
                running.result()
        failure = caught.exception
        self.assertEqual((failure.reason, failure.code, failure.status), (None, None, None))
        self.assertEqual((failure.signal, failure.timed_out), ("SIGTERM", False))
        self.assertEqual(str(failure), "velvane gave no result: killed by SIGTERM")

    def test_timeout_kills_the_run(self) -> None:
        with self.assertRaises(example.ComposeError) as caught:
            example.compose(self.stalled_request(), VELVANE, timeout=0.5)
        failure = caught.exception
        self.assertEqual((failure.reason, failure.code, failure.status), (None, None, None))
        self.assertEqual((failure.signal, failure.timed_out), ("SIGKILL", True))
        self.assertIn("timeout", str(failure))

    def test_missing_program_raises_the_os_error(self) -> None:
        with self.assertRaises(FileNotFoundError):
            example.compose(self.request, str(self.work / "no-velvane"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
