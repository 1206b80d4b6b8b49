#!/usr/bin/env python3
"""Checks requests and result lines against the JSON schemas in docs/.

    validate_schemas.py DOCS_DIR [--results LOG] [--readme README.md] [--batch TSV]

--results: records of whole-program test runs (tests/support/run_program.cpp
  writes them with VELVANE_RESULT_LOG set): "<status> <byte count>\\n" and the
  run's standard output. After status 0 the output is one success line, after
  status 1 one failure line; any other run (killed, output closed) may have
  written nothing, and whatever complete line it did write must still be a
  result line.
--readme: every JSON request README shows (```json blocks, and the single-quoted
  object a shell example pipes in) must be a valid request.
--batch: the output of examples/batch.sh, "<request>\\t<result line>" per line;
  every result line must be valid, and a request that composed must be valid.
"""
import argparse
import json
import re
import sys
from pathlib import Path

from jsonschema import Draft202012Validator

faults: list[str] = []


def load(docs: Path, name: str) -> Draft202012Validator:
    schema = json.loads((docs / name).read_text(encoding="utf-8"))
    Draft202012Validator.check_schema(schema)
    return Draft202012Validator(schema)


def check(validator: Draft202012Validator, document, where: str) -> None:
    for error in validator.iter_errors(document):
        faults.append(f"{where}: {error.message} (at {'/'.join(map(str, error.absolute_path))})")


def check_line(line: bytes, where: str, success, failure, status=None) -> None:
    """One result line: compact JSON ended by a line feed, keys in byte order."""
    if not line.endswith(b"\n") or line.count(b"\n") != 1:
        faults.append(f"{where}: not one line: {line!r}")
        return
    text = line[:-1].decode("utf-8")
    document = json.loads(text)
    if json.dumps(document, ensure_ascii=False, separators=(",", ":"), sort_keys=True) != text:
        faults.append(f"{where}: not compact with sorted keys: {text}")
    ok = document.get("ok") if isinstance(document, dict) else None
    if status is not None and ok is not (status == 0):
        faults.append(f"{where}: status {status} with {text}")
    check(success if ok is True else failure, document, where)


def results(path: Path, success, failure) -> int:
    data, at, runs = path.read_bytes(), 0, 0
    while at < len(data):
        header_end = data.index(b"\n", at)
        status, size = map(int, data[at:header_end].split())
        out = data[header_end + 1 : header_end + 1 + size]
        at = header_end + 1 + size
        runs += 1
        where = f"{path} run {runs}"
        if status in (0, 1):
            check_line(out, where, success, failure, status)
        else:
            for line in re.findall(rb"[^\n]*\n", out):
                check_line(line, where, success, failure)
    return runs


def readme_requests(path: Path, request) -> int:
    text = path.read_text(encoding="utf-8")
    shown = re.findall(r"^```json\n(.*?)^```", text, re.M | re.S)
    shown += re.findall(r"echo '(\{.*?\})' \|", text)
    for number, body in enumerate(shown, 1):
        check(request, json.loads(body), f"{path} request {number}")
    return len(shown)


def batch(path: Path, request, success, failure) -> int:
    lines = path.read_text(encoding="utf-8").splitlines()
    for number, line in enumerate(lines, 1):
        sent, result = line.split("\t")
        check_line((result + "\n").encode(), f"{path} line {number}", success, failure)
        if json.loads(result).get("ok"):
            check(request, json.loads(sent), f"{path} request {number}")
    return len(lines)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("docs", type=Path)
    parser.add_argument("--results", type=Path)
    parser.add_argument("--readme", type=Path)
    parser.add_argument("--batch", type=Path)
    args = parser.parse_args()
    request = load(args.docs, "request.schema.json")
    success = load(args.docs, "result-success.schema.json")
    failure = load(args.docs, "result-failure.schema.json")
    counts = []
    if args.results:
        counts.append(f"{results(args.results, success, failure)} test runs")
    if args.readme:
        counts.append(f"{readme_requests(args.readme, request)} README requests")
    if args.batch:
        counts.append(f"{batch(args.batch, request, success, failure)} batch lines")
    if faults:
        sys.exit("\n".join(faults))
    print("schemas hold for " + ", ".join(counts))


main()
