#!/usr/bin/env bash
# Runs many requests on one machine, N at a time, with xargs -P.
#
#     bash examples/batch.sh REQUESTS.jsonl [N] > RESULTS.tsv
#
# REQUESTS.jsonl holds one JSON request per line (blank lines are skipped).
# Each request runs in its own velvane process, N side by side (default: one
# per core); paths in the requests are taken from the current directory.
# Standard output gets one line per request, in the file's order: the request
# as given, a tab, and its result line, so every result stands next to its
# request. The status is 0 when every request composed, 1 when any failed
# (its result line says why) and 2 when a run ended without a result.
# velvane is taken from $VELVANE, or else from PATH, or else the build/velvane
# of the tree this script is in.
set -euo pipefail
shopt -s nullglob
requests=$1
jobs=${2:-$(nproc)}
if [ -n "${VELVANE:-}" ]; then
  velvane=$VELVANE
elif command -v velvane >/dev/null; then
  velvane=velvane
else
  velvane=$(cd "$(dirname "$0")/.." && pwd)/build/velvane
  [ -x "$velvane" ] || { echo "batch.sh: no velvane: set VELVANE, put it on PATH or build $velvane" >&2; exit 2; }
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One file per request, numbered so that their names sort in the file's order.
grep -v '^[[:space:]]*$' "$requests" | split -l 1 -a 8 -d - "$work/request."
# A run's status 1 is a reported failure, recorded in its result line; only a
# run without a result (killed, no output) makes xargs report one.
find "$work" -name 'request.*' -print0 |
  xargs -0 -r -n 1 -P "$jobs" sh -c '"$0" <"$1" >"$1.result"; [ $? -le 1 ]' "$velvane" ||
  status=2

for request in "$work"/request.????????; do
  printf '%s\t%s\n' "$(cat "$request")" "$(cat "$request.result")"
  if [ "${status:-0}" -eq 0 ] && ! grep -q '^{"engine"' "$request.result"; then status=1; fi
done
exit "${status:-0}"
