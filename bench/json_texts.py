#!/usr/bin/python3
"""What a caller reads after a malformed request: velvane's own JSON reader
beside Python's json module and nlohmann/json (Debian's nlohmann-json3-dev),
one row per fault, as a markdown table.

velvane's texts are fixed: the result line carries "JSON 解析失败: " and the
reader's description with its line and byte column, the same on every build.
A library's texts are its own wording, change with its version, and would
have to be mapped onto these.

Usage: json_texts.py VELVANE    (from the repository root, after scripts/build.sh)
"""
import json
import os
import subprocess
import sys
import tempfile

CASES = [
    ("empty object never closed", b"{"),
    ("a value missing", b'{"op":}'),
    ("a trailing comma", b'{"op":"compose",}'),
    ("a key without quotes", b"{op:1}"),
    ("a colon missing", b'{"op" "compose"}'),
    ("two values", b"{} {}"),
    ("a bad literal", b'{"chroma":[0,255,nul]}'),
    ("a bad escape", b'{"out":"a\\qb"}'),
    ("a lone surrogate", b'{"out":"\\ud800"}'),
    ("a raw line feed in a string", b'{"out":"a\nb"}'),
    ("a number out of range", b'{"feather":1e999}'),
    ("a second line", b'{"op":"compose",\n "box": [1,,2]}'),
]

NLOHMANN = r"""
#include <iostream>
#include <iterator>
#include <string>
#include <nlohmann/json.hpp>
int main() {
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  try { auto document = nlohmann::json::parse(text); (void)document; std::cout << "(accepted)"; }
  catch (const nlohmann::json::exception& e) { std::cout << e.what(); }
}
"""


def code(text: str) -> str:
    """A markdown code span holding text, which may hold backticks."""
    text = text.replace("|", "\\|")
    return f"`` {text} ``" if "`" in text else f"`{text}`"


def velvane_text(binary: str, request: bytes) -> str:
    run = subprocess.run([binary], input=request, capture_output=True, timeout=30)
    reason = json.loads(run.stdout).get("reason", "(composed)")
    return reason


def python_text(request: bytes) -> str:
    try:
        json.loads(request.decode())
    except json.JSONDecodeError as error:
        return str(error)
    return "(accepted)"


def main() -> None:
    binary = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as work:
        source = os.path.join(work, "parse.cpp")
        with open(source, "w") as f:
            f.write(NLOHMANN)
        helper = os.path.join(work, "parse")
        subprocess.run(["g++", "-std=c++17", "-O1", source, "-o", helper], check=True)
        print("| fault | velvane's result line carries | Python 3.11 `json` | nlohmann/json 3.11 |")
        print("|---|---|---|---|")
        for name, request in CASES:
            theirs = subprocess.run([helper], input=request, capture_output=True, timeout=30).stdout.decode()
            cells = [velvane_text(binary, request), python_text(request), theirs]
            print(f"| {name} | " + " | ".join(code(c) for c in cells) + " |")


main()
