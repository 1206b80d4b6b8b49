#!/usr/bin/env python3
"""The newest entry of debian/changelog is of the project's version (the one
CMake's project() holds): "velvane (<version>) ..." as a native package
has it, or "velvane (<version>-<revision>) ...".

usage: changelog_version.py PROJECT_VERSION DEBIAN_CHANGELOG
"""
import re
import sys

version, path = sys.argv[1], sys.argv[2]
first = open(path, encoding="utf-8").readline()
match = re.match(r"^velvane \(([^)-]+)(?:-[^)]+)?\) ", first)
if not match or match.group(1) != version:
    sys.exit(f"{path} begins {first.strip()!r}; the project's version is {version}")
