#!/usr/bin/env python3
"""The installed manual page's EXAMPLES run as shown.

The example blocks (.EX to .EE) of the page's EXAMPLES section, with roff's
escapes undone, run one after another in one bash, in a fresh home directory,
with the installed program first on PATH. The page names the documentation
directory of its install prefix; where the files were installed elsewhere
(a staging prefix, an unpacked package), that directory is put in its place.
Each example must end with status 0 and every success line it prints must
name an output file that exists.

usage: manual_examples.py PAGE DOCDIR_IN_PAGE INSTALLED_DOCDIR BINDIR
"""
import json
import os
import re
import subprocess
import sys
import tempfile

page_path, named_docdir, docdir, bindir = sys.argv[1:5]
page = open(page_path, encoding="utf-8").read()
begin = page.index("\n.SH EXAMPLES\n")
end = page.index("\n.SH ", begin + 1)
blocks = re.findall(r"^\.EX\n(.*?)^\.EE", page[begin:end], re.M | re.S)
if not blocks:
    sys.exit(f"{page_path}: no example in EXAMPLES")
for escape, text in {r"\(aq": "'", r"\-": "-", r"\e": "\\", r"\&": ""}.items():
    blocks = [b.replace(escape, text) for b in blocks]
if any(named_docdir not in b for b in blocks[:1]):
    sys.exit(f"the first example does not name {named_docdir}:\n{blocks[0]}")
script = "\n".join(b.replace(named_docdir, docdir) for b in blocks)
with tempfile.TemporaryDirectory() as home:
    env = {"PATH": f"{os.path.abspath(bindir)}:/usr/bin:/bin", "HOME": home, "LC_ALL": "C.UTF-8"}
    done = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=home, env=env,
                          capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        sys.exit(f"the manual page's examples failed ({done.returncode}):\n{script}\n{done.stdout}{done.stderr}")
    made = [json.loads(line)["out"] for line in done.stdout.splitlines() if line.startswith('{"engine"')]
    work = os.path.join(home, "velvane-try")
    missing = [out for out in made if not os.path.isfile(os.path.join(work, out))]
    if not made or missing:
        sys.exit(f"the examples' outputs are missing: {missing or 'no success line'}\n{done.stdout}")
    print(f"manual page examples: {len(blocks)} blocks ran, wrote {', '.join(made)}")
