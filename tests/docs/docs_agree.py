#!/usr/bin/env python3
"""The failure reasons, their codes and the engine identifier as the documents
and the callers state them agree with the program's own.

The program's reasons are taken from the program itself: one request for each
of its nine failures, run in a fresh directory. A reason that carries a detail
is the fixed text up to and including its ": " (no fixed text without a detail
holds ": "). The same list, in the same order, must stand in the table of
fixed texts in src/base/failure.h, in README.md's reason table, in the
manual page's "Failure reasons", in the failure result schema and in the
reason tables of the Python, Node and Go callers, each text with the same
code: README's, one distinct code of capital ASCII letters per reason.
README's example success line must carry the program's engine, and README's
Python excerpt must stand as it is in examples/compose.py.
The demo's picture in README (docs/compose-example.png) must be, byte for
byte, what the demo's request writes now, and README's shell example must
compose.

usage: docs_agree.py BUILT_VELVANE SOURCE_DIR
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import textwrap

binary, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
samples = os.path.join(source, "samples")
base = os.path.join(samples, "background.png")
person = os.path.join(samples, "person-green.png")


def run(request: bytes, cwd: str) -> tuple[int, dict]:
    done = subprocess.run([binary], input=request, capture_output=True, cwd=cwd, timeout=60)
    if done.stderr:
        sys.exit(f"standard error not empty: {done.stderr!r}")
    return done.returncode, json.loads(done.stdout)


def compose(**members) -> bytes:
    return json.dumps(members).encode()


box = {"w": 0.1, "h": 0.1}
# One request for each failure of the program, in the order of its table.
FAILURES = [
    b"\xff",                                               # not UTF-8
    b"{",                                                  # not one JSON value
    compose(op="resize"),
    compose(base=base, person=person),                     # no out
    compose(base="missing.png", person=person, out="o.png", box=box),
    compose(base=base, person="missing.png", out="o.png", box=box),
    compose(base=base, person=person, out="o.png"),        # no box
    compose(base=base, person=person, out="file/dir/o.png", box=box),
    compose(base=base, person=person, out="o.txt", box=box),
]


def fixed_text(reason: str) -> str:
    return reason[: reason.index(": ") + 2] if ": " in reason else reason


def program_reasons() -> list[str]:
    reasons = []
    with tempfile.TemporaryDirectory() as work:
        open(os.path.join(work, "file"), "w").close()
        for request in FAILURES:
            status, line = run(request, work)
            if status != 1 or line.get("ok") is not False:
                sys.exit(f"request {request!r} did not fail: {status} {line}")
            reasons.append(fixed_text(line["reason"]))
    return reasons


def section(text: str, start: str, end: str) -> str:
    begin = text.index(start)
    stop = re.compile(end, re.M).search(text, begin + len(start))
    return text[begin : stop.start() if stop else len(text)]


def readme_reasons(readme: str) -> list[tuple[str, str]]:
    table = section(readme, "\n## Result\n", r"^## ")
    rows = re.finditer(r"^\| `([^`]+)` \| `([^`]+)` \|", table, re.M)
    return [(m.group(1), fixed_text(m.group(2))) for m in rows]


def manual_reasons(page: str) -> list[tuple[str, str]]:
    listing = section(page, "\n.SS Failure reasons\n", r"^\.S[HS] ")
    entries = re.findall(r"^\.TP\n\.B (\S+)\n\\fB(.*?)\\f[RIP]", listing, re.M)
    return [(code, fixed_text(t.replace("\\-", "-").replace("\\e", "\\"))) for code, t in entries]


def schema_reasons(schema: dict) -> list[tuple[str, str]]:
    entries = []
    for choice in schema["properties"]["reason"]["anyOf"]:
        code = choice["$ref"].removeprefix("#/$defs/")
        text = schema["$defs"][code]
        entries.append((code, text["const"] if "const" in text else text["pattern"].removeprefix("^")))
    return entries


def caller_reasons(code: str) -> list[tuple[str, str]]:
    """A caller's table: pairs of a quoted fixed text and a quoted code."""
    return [(c, t) for t, c in re.findall(r'[(\[{]"([^"\\]+)", "([A-Z]+)"[)\]}]', code)]


def source_texts(header: str) -> list[str]:
    table = header[header.index("REASON_TEXTS[] = {") : header.index("};", header.index("REASON_TEXTS[] = {"))]
    return re.findall(r'^ *"([^"\\]*)",$', table, re.M)


def main() -> None:
    expected = program_reasons()
    if len(expected) != len(set(expected)):
        sys.exit(f"the failure requests do not give distinct reasons: {expected}")
    read = lambda *p: open(os.path.join(source, *p), encoding="utf-8").read()
    readme = read("README.md")
    faults = []
    if source_texts(read("src", "base", "failure.h")) != expected:
        faults.append(f"src/base/failure.h: {source_texts(read('src', 'base', 'failure.h'))}\n  the program: {expected}")
    readme_table = readme_reasons(readme)
    codes = [code for code, _ in readme_table]
    if len(set(codes)) != len(codes) or not all(re.fullmatch("[A-Z]+", code) for code in codes):
        faults.append(f"README.md: the codes are not distinct words of capital letters: {codes}")
    wanted = list(zip(codes, expected)) if len(codes) == len(expected) else [("?", text) for text in expected]
    found = {
        "README.md": readme_table,
        "man/velvane.1.in": manual_reasons(read("man", "velvane.1.in")),
        "docs/result-failure.schema.json": schema_reasons(json.loads(read("docs", "result-failure.schema.json"))),
        "examples/compose.py": caller_reasons(read("examples", "compose.py")),
        "examples/compose.mjs": caller_reasons(read("examples", "compose.mjs")),
        "examples/go/compose.go": caller_reasons(read("examples", "go", "compose.go")),
    }
    faults += [f"{name}: {table}\n  wanted: {wanted}" for name, table in found.items() if table != wanted]

    with tempfile.TemporaryDirectory() as work:
        status, line = run(compose(base=base, person=person, out="o.png", box=box), work)
    engines = set(re.findall(r'"engine":"([^"]*)"', readme))
    if status != 0 or engines != {line["engine"]}:
        faults.append(f"README.md engine {engines}, the program's {line}")
    example = read("examples", "compose.py")
    for excerpt in re.findall(r"^( *)```python\n(.*?)^\1```", readme, re.M | re.S):
        code = textwrap.dedent(excerpt[1])
        if code not in example:
            faults.append(f"README.md's Python excerpt is not in examples/compose.py:\n{code}")
    faults += demo_picture(read("scripts", "demo.sh"), readme) + shell_example(readme)
    if faults:
        sys.exit("\n".join(faults))


def demo_picture(demo_script: str, readme: str) -> list[str]:
    # The demo's request as the demo script holds it, or else README's request
    # example, which is the same.
    found = re.search(r"<<'JSON'\n(.*?)^JSON$", demo_script, re.M | re.S) or \
        re.search(r"^## Request\n.*?^```json\n(.*?)^```", readme, re.M | re.S)
    request = found.group(1)
    with tempfile.TemporaryDirectory() as work:
        os.symlink(samples, os.path.join(work, "samples"))
        status, line = run(request.encode(), work)
        made = open(os.path.join(work, line.get("out", "-")), "rb").read() if status == 0 else b""
    committed = open(os.path.join(source, "docs", "compose-example.png"), "rb").read()
    if made != committed:
        return [f"docs/compose-example.png is not the demo's output ({line}); copy out/demo/compose.png "
                "there after bash scripts/demo.sh"]
    return []


def shell_example(readme: str) -> list[str]:
    block = re.search(r"^Shell:\n\n```sh\n(.*?)^```", readme, re.M | re.S).group(1)
    with tempfile.TemporaryDirectory() as work:
        os.symlink(samples, os.path.join(work, "samples"))
        os.mkdir(os.path.join(work, "build"))
        os.symlink(binary, os.path.join(work, "build", "velvane"))
        done = subprocess.run(["bash", "-euo", "pipefail", "-c", block], cwd=work, capture_output=True, timeout=60)
        if done.returncode != 0 or not done.stdout.startswith(b'{"engine"'):
            return [f"README's shell example did not compose: {done.stdout!r} {done.stderr!r}"]
    return []


main()
