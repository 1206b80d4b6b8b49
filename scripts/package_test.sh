#!/usr/bin/env bash
# Checks velvane as it is installed and called, after scripts/build.sh:
#  1. cmake --install into a temporary prefix installs exactly the program,
#     the manual page and the documentation, and the installed program
#     composes the samples;
#  2. dpkg-buildpackage builds the Debian package from a copy of the tree (the
#     tree itself gets nothing); its contents are checked, it is unpacked with
#     dpkg-deb -x (never installed) and the unpacked program composes the
#     samples; lintian reports no error on it;
#     the manual page's EXAMPLES run as shown against both installs;
#  3. mandoc -T lint finds nothing in the manual page;
#  4. every result line of the whole-program tests, README's requests and the
#     batch example's lines hold to the JSON schemas in docs/;
#  5. the caller examples (Python, Node, batch) run against the installed program.
# Every composed image must equal, byte for byte, build/velvane's.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
jobs=${JOBS:-$(nproc)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Debian's interpreter, for which python3-jsonschema is installed.
python=/usr/bin/python3

fail() { echo "package test: $*" >&2; exit 1; }

demo_request() {  # the demo's request, writing to $1
  printf '{"op":"compose","base":"%s","person":"%s","out":"%s","box":{"x":0.12,"y":0.42,"w":0.25,"h":0.56},"chroma":[0,255,0],"tolerance":40,"feather":3}' \
    "$source_dir/samples/background.png" "$source_dir/samples/person-green.png" "$1"
}
# Composes the samples with program $1 into PNG, JPEG and WebP files in
# directory $2; result lines and images must be build/velvane's.
compose_samples() {
  local program=$1 dir=$2 ext line expected
  for ext in png jpg webp; do
    line=$(demo_request "$dir/compose.$ext" | "$program") || fail "$program: $line"
    expected=$(cat "$work/reference/compose.$ext.line")
    [ "$line" = "${expected/"$work/reference/"/"$dir/"}" ] || fail "$program: $line"
    cmp "$dir/compose.$ext" "$work/reference/compose.$ext" || fail "$program wrote another $ext image"
  done
}
mkdir "$work/reference"
for ext in png jpg webp; do
  demo_request "$work/reference/compose.$ext" | build/velvane >"$work/reference/compose.$ext.line"
done

echo "== cmake --install"
cmake --install build --prefix "$work/prefix" >/dev/null
(cd "$work/prefix" && find . -type f | sort) >"$work/installed"
diff -u - "$work/installed" <<'LIST' || fail "cmake --install installed other files"
./bin/velvane
./share/doc/velvane/LICENSE
./share/doc/velvane/README.md
./share/doc/velvane/examples/batch.sh
./share/doc/velvane/examples/batch/requests.jsonl
./share/doc/velvane/examples/compose.mjs
./share/doc/velvane/examples/compose.py
./share/doc/velvane/request.schema.json
./share/doc/velvane/result-failure.schema.json
./share/doc/velvane/result-success.schema.json
./share/doc/velvane/samples/background.png
./share/doc/velvane/samples/make_samples.py
./share/doc/velvane/samples/person-green.png
./share/man/man1/velvane.1
LIST
mkdir "$work/installed-out"
compose_samples "$work/prefix/bin/velvane" "$work/installed-out"
# The manual page names the documentation directory of the configured prefix.
docdir=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' build/CMakeCache.txt)/share/doc/velvane
"$python" tests/docs/manual_examples.py "$work/prefix/share/man/man1/velvane.1" "$docdir" \
  "$work/prefix/share/doc/velvane" "$work/prefix/bin"

echo "== mandoc -T lint"
lint=$(mandoc -T lint "$work/prefix/share/man/man1/velvane.1" 2>&1) || true
[ -z "$lint" ] || fail "mandoc: $lint"

echo "== dpkg-buildpackage"
mkdir -p "$work/deb-build/velvane"
if git rev-parse --git-dir >/dev/null 2>&1; then
  # The files git tracks or would track: no build directories, no output.
  git ls-files -z --cached --others --exclude-standard | tar -cf - --null --ignore-failed-read -T - 2>/dev/null | tar -xf - -C "$work/deb-build/velvane"
else
  tar -cf - --exclude='./build*' --exclude=./out . | tar -xf - -C "$work/deb-build/velvane"
fi
(cd "$work/deb-build/velvane" && dpkg-buildpackage -us -uc -b -j"$jobs") >"$work/deb-build.log" 2>&1 ||
  { cat "$work/deb-build.log"; fail "dpkg-buildpackage failed"; }
deb=$(echo "$work"/deb-build/velvane_[0-9]*.deb)
[ -f "$deb" ] || fail "no package: $(ls "$work/deb-build")"
dpkg-deb -c "$deb" | awk '{print $6}' | sort >"$work/deb-contents"
diff -u - "$work/deb-contents" <<'LIST' || fail "the package holds other files"
./
./usr/
./usr/bin/
./usr/bin/velvane
./usr/share/
./usr/share/doc/
./usr/share/doc/velvane/
./usr/share/doc/velvane/README.md.gz
./usr/share/doc/velvane/changelog.Debian.gz
./usr/share/doc/velvane/copyright
./usr/share/doc/velvane/examples/
./usr/share/doc/velvane/examples/batch.sh
./usr/share/doc/velvane/examples/batch/
./usr/share/doc/velvane/examples/batch/requests.jsonl
./usr/share/doc/velvane/examples/compose.mjs
./usr/share/doc/velvane/examples/compose.py
./usr/share/doc/velvane/request.schema.json
./usr/share/doc/velvane/result-failure.schema.json
./usr/share/doc/velvane/result-success.schema.json
./usr/share/doc/velvane/samples/
./usr/share/doc/velvane/samples/background.png
./usr/share/doc/velvane/samples/make_samples.py
./usr/share/doc/velvane/samples/person-green.png
./usr/share/man/
./usr/share/man/man1/
./usr/share/man/man1/velvane.1.gz
LIST
dpkg-deb -x "$deb" "$work/deb-root"
mkdir "$work/deb-out"
compose_samples "$work/deb-root/usr/bin/velvane" "$work/deb-out"
gzip -dc "$work/deb-root/usr/share/man/man1/velvane.1.gz" >"$work/deb-velvane.1"
"$python" tests/docs/manual_examples.py "$work/deb-velvane.1" /usr/share/doc/velvane \
  "$work/deb-root/usr/share/doc/velvane" "$work/deb-root/usr/bin"
echo "== lintian"
lintian_status=0
lintian --fail-on error "$work"/deb-build/velvane_*.changes >"$work/lintian.log" 2>&1 || lintian_status=$?
grep -v '^running with root privileges' "$work/lintian.log" || true
[ "$lintian_status" -eq 0 ] || fail "lintian reports errors"

echo "== schemas"
VELVANE_RESULT_LOG="$work/results.log" ctest --test-dir build -j"$jobs" >"$work/ctest.log" 2>&1 </dev/null ||
  { cat "$work/ctest.log"; fail "the tests failed while their result lines were collected"; }
mkdir "$work/batch" && ln -s "$source_dir/samples" "$work/batch/samples"
batch_status=0
(cd "$work/batch" && VELVANE="$work/prefix/bin/velvane" bash "$source_dir/examples/batch.sh" \
  "$source_dir/examples/batch/requests.jsonl" 4 >results.tsv) || batch_status=$?
[ "$batch_status" -eq 1 ] || fail "batch example: status $batch_status, the samples' failures give 1"
[ "$(cut -f1 "$work/batch/results.tsv")" = "$(cat examples/batch/requests.jsonl)" ] ||
  fail "batch example: the requests do not stand in their order"
"$python" tests/docs/validate_schemas.py docs --results "$work/results.log" --readme README.md \
  --batch "$work/batch/results.tsv"

echo "== caller examples"
VELVANE="$work/prefix/bin/velvane" "$python" examples/compose.py "$work/examples"
VELVANE="$work/prefix/bin/velvane" node examples/compose.mjs "$work/examples"
