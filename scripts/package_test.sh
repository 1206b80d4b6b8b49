#!/usr/bin/env bash
# Checks velvane as it is installed and called, after scripts/build.sh:
#  1. cmake --install into a temporary prefix installs exactly the program,
#     the manual page and the documentation, and the installed program
#     composes the samples;
#  2. dpkg-buildpackage builds the Debian source and binary packages from a
#     copy of the tree (the tree itself gets nothing); the binary package's
#     contents are checked, it is unpacked with dpkg-deb -x (never installed),
#     the unpacked program composes the samples, passes hardening-check, and
#     passes the autopkgtest of debian/tests run against it; the manual
#     page's EXAMPLES run as shown against both installs; the source
#     package, unpacked elsewhere, builds the same binary package byte for
#     byte; lintian reports no error or warning on either package;
#  3. mandoc -T lint finds nothing in the manual page;
#  4. every result line of the whole-program tests, README's requests and the
#     batch example's lines hold to the JSON schemas in docs/;
#  5. the caller examples (Python, Node, Go, batch) and their tests run against
#     the installed program;
#  6. README's example lines for the Go caller and the batch example run as
#     written in a copy of the tree that has only build/velvane, with no
#     velvane on PATH (their /tmp/ stands for a temporary directory).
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
./share/doc/velvane/NEWS
./share/doc/velvane/README.md
./share/doc/velvane/examples/batch.sh
./share/doc/velvane/examples/batch/requests.jsonl
./share/doc/velvane/examples/compose.mjs
./share/doc/velvane/examples/compose.py
./share/doc/velvane/examples/go/compose.go
./share/doc/velvane/examples/go/go.mod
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
# The reasons' codes head their entries in every locale, the C locale too,
# which cannot show the Chinese texts beside them.
LC_ALL=C mandoc -T ascii "$work/prefix/share/man/man1/velvane.1" | col -b >"$work/manual-c.txt"
for code in STDIN JSON OP PATHS BASE PERSON BOX OUTDIR SAVE; do
  grep -Eq "^ {7}$code +[^ ]" "$work/manual-c.txt" || fail "the manual page in the C locale has no heading $code"
done

echo "== dpkg-buildpackage"
mkdir -p "$work/deb-build/velvane"
if git rev-parse --git-dir >/dev/null 2>&1; then
  # The files git tracks or would track: no build directories, no output.
  git ls-files -z --cached --others --exclude-standard | tar -cf - --null --ignore-failed-read -T - 2>/dev/null | tar -xf - -C "$work/deb-build/velvane"
else
  tar -cf - --exclude='./build*' --exclude=./out . | tar -xf - -C "$work/deb-build/velvane"
fi
(cd "$work/deb-build/velvane" && dpkg-buildpackage -us -uc -j"$jobs") >"$work/deb-build.log" 2>&1 ||
  { cat "$work/deb-build.log"; fail "dpkg-buildpackage failed"; }
deb=$(echo "$work"/deb-build/velvane_[0-9]*.deb)
dsc=$(echo "$work"/deb-build/velvane_[0-9]*.dsc)
[ -f "$deb" ] && [ -f "$dsc" ] || fail "no package: $(ls "$work/deb-build")"
# The compiler's own warnings (unused results, fortified calls...) are faults here.
! grep -E '(warning|error):' "$work/deb-build.log" || fail "the package build warns"
dpkg-deb -c "$deb" | awk '{print $6}' | sort >"$work/deb-contents"
diff -u - "$work/deb-contents" <<'LIST' || fail "the package holds other files"
./
./usr/
./usr/bin/
./usr/bin/velvane
./usr/share/
./usr/share/doc/
./usr/share/doc/velvane/
./usr/share/doc/velvane/NEWS.gz
./usr/share/doc/velvane/README.md.gz
./usr/share/doc/velvane/changelog.gz
./usr/share/doc/velvane/copyright
./usr/share/doc/velvane/examples/
./usr/share/doc/velvane/examples/batch.sh
./usr/share/doc/velvane/examples/batch/
./usr/share/doc/velvane/examples/batch/requests.jsonl
./usr/share/doc/velvane/examples/compose.mjs
./usr/share/doc/velvane/examples/compose.py
./usr/share/doc/velvane/examples/go/
./usr/share/doc/velvane/examples/go/compose.go
./usr/share/doc/velvane/examples/go/go.mod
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

echo "== hardening-check"
# PIE, stack protector, fortified calls, read-only relocations and immediate
# binding are required; stack clash and control flow protection are not
# among the flags Debian 12's dpkg-buildflags gives.
hardening-check --nocfprotection "$work/deb-root/usr/bin/velvane" || fail "hardening-check"

echo "== autopkgtest (debian/tests, against the unpacked package)"
# Each test of debian/tests/control runs as autopkgtest would run it, with
# the package's program first on PATH; any standard error output fails it.
for test in $(sed -n 's/^Tests: *//p' debian/tests/control | tr ',' ' '); do
  mkdir "$work/autopkgtest-$test"
  PATH="$work/deb-root/usr/bin:$PATH" AUTOPKGTEST_TMP="$work/autopkgtest-$test" \
    "debian/tests/$test" >"$work/autopkgtest-$test.log" 2>"$work/autopkgtest-$test.err" </dev/null ||
    { cat "$work/autopkgtest-$test.log" "$work/autopkgtest-$test.err"; fail "autopkgtest $test failed"; }
  [ ! -s "$work/autopkgtest-$test.err" ] || { cat "$work/autopkgtest-$test.err"; fail "autopkgtest $test wrote to standard error"; }
  echo "$test: $(grep -c '^ok:' "$work/autopkgtest-$test.log") checks passed"
done

echo "== source package"
# Unpacked and built elsewhere, the source package gives the same binary
# package byte for byte.
mkdir "$work/src-build"
dpkg-source --no-check -x "$dsc" "$work/src-build/velvane" >"$work/src-build.log" 2>&1 ||
  { cat "$work/src-build.log"; fail "dpkg-source -x failed"; }
(cd "$work/src-build/velvane" && dpkg-buildpackage -us -uc -b -j"$jobs") >>"$work/src-build.log" 2>&1 ||
  { cat "$work/src-build.log"; fail "the source package does not build"; }
for built in "$work"/deb-build/*.deb; do
  cmp "$built" "$work/src-build/$(basename "$built")" || fail "$(basename "$built") differs when built again"
done
echo "$(basename "$dsc") builds; $(cd "$work/deb-build" && ls ./*.deb | wc -l) binary packages the same byte for byte"

echo "== lintian"
lintian_status=0
lintian -I --pedantic --fail-on error,warning "$work"/deb-build/velvane_*.changes >"$work/lintian.log" 2>&1 || lintian_status=$?
grep -v '^running with root privileges' "$work/lintian.log" || true
[ "$lintian_status" -eq 0 ] || fail "lintian reports errors or warnings"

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
# Go from Debian alone: no module is fetched, the caches are temporary.
export GOCACHE="$work/go/cache" GOPATH="$work/go/path" GOPROXY=off GOFLAGS=
unformatted=$(gofmt -l examples/go)
[ -z "$unformatted" ] || fail "gofmt would change $unformatted"
export VELVANE="$work/prefix/bin/velvane"
"$python" examples/compose.py "$work/examples"
node examples/compose.mjs "$work/examples"
(cd examples/go && go vet . && go run . "$work/examples")
for made in py.jpg:jpg mjs.webp:webp go.png:png; do
  cmp "$work/examples/compose-${made%:*}" "$work/reference/compose.${made#*:}" ||
    fail "a caller example wrote another ${made#*:} image"
done
"$python" tests/callers/compose_py_test.py >"$work/callers.log" 2>&1 ||
  { cat "$work/callers.log"; fail "the Python caller's tests failed"; }
node --test tests/callers/compose_mjs_test.mjs >"$work/callers.log" 2>&1 ||
  { cat "$work/callers.log"; fail "the Node caller's tests failed"; }
(cd examples/go && go test -count=1 .) >"$work/callers.log" 2>&1 ||
  { cat "$work/callers.log"; fail "the Go caller's tests failed"; }
echo "the Python, Node and Go callers' tests pass"
unset VELVANE

echo "== README's example lines"
# A copy of the tree as a clone has it, built as README says (the binary is
# build/velvane's), and a PATH of the tools the lines use, without velvane.
mkdir "$work/clone" "$work/clone-bin" "$work/readme-out"
if git rev-parse --git-dir >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard | tar -cf - --null --ignore-failed-read -T - 2>/dev/null |
    tar -xf - -C "$work/clone"
else
  tar -cf - --exclude='./build*' --exclude=./out . | tar -xf - -C "$work/clone"
fi
mkdir "$work/clone/build" && cp build/velvane "$work/clone/build/velvane"
for tool in bash sh cat dirname find grep mktemp nproc rm split xargs go; do
  ln -s "$(command -v "$tool")" "$work/clone-bin/$tool"
done
readme_line() {  # sets $line: README's one sh line holding $1, its /tmp/ moved to $work/readme-out/
  line=$(awk '/^ *```sh$/ {block=1; next} /^ *```$/ {block=0} block' README.md | grep -F -- "$1") ||
    fail "README shows no line with $1"
  [ "$(printf '%s\n' "$line" | wc -l)" -eq 1 ] || fail "README shows more than one line with $1"
  line=${line#"${line%%[![:space:]]*}"}
  line=${line//\/tmp\//$work/readme-out/}
}
run_readme_line() {  # runs README's line holding $1 in the copy; sets $status
  readme_line "$1"
  status=0
  (cd "$work/clone" && env -u VELVANE PATH="$work/clone-bin" bash -c "$line") || status=$?
}
run_readme_line "go run"
[ "$status" -eq 0 ] || fail "README's Go line failed: $line"
cmp "$work/readme-out/examples/compose-go.png" "$work/reference/compose.png" ||
  fail "README's Go line wrote another image"
run_readme_line examples/batch.sh
[ "$status" -eq 1 ] || fail "README's batch line: status $status, not the 1 of its two failures: $line"
cmp "$work/readme-out/results.tsv" "$work/batch/results.tsv" ||
  fail "README's batch line gave other results than the installed program"
for image in "$work"/batch/out/batch/*; do
  cmp "$image" "$work/clone/out/batch/${image##*/}" || fail "README's batch line wrote another ${image##*/}"
done
