#!/usr/bin/env bash
# Minimises a target's checked-in seed corpus with libFuzzer's -merge=1: the files of
# fuzz/corpus/<target>/ and of the candidate directories that add coverage are kept, under
# their own names; the rest are dropped.
# usage: fuzz/merge_seeds.sh BUILD_DIR TARGET [CANDIDATE_DIR ...]
#   BUILD_DIR is a KS_FUZZ build (scripts/fuzz makes build-fuzz).
set -euo pipefail
build=$1
target=$2
shift 2
src=$(cd "$(dirname "$0")/.." && pwd)
corpus=$src/fuzz/corpus/$target
prog=$(head -n 1 "$build/fuzz-targets/$target")
mkdir -p "$corpus"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/merged" "$tmp/kept"
"$prog" -merge=1 -timeout=10 -rss_limit_mb=2048 "$tmp/merged" "$corpus" "$@" >"$tmp/log" 2>&1 ||
  { tail -n 30 "$tmp/log" >&2; exit 1; }
# libFuzzer names the merged files by the SHA-1 of their contents.
for dir in "$corpus" "$@"; do
  for f in "$dir"/*; do
    [ -f "$f" ] || continue
    sum=$(sha1sum "$f" | cut -d' ' -f1)
    if [ -f "$tmp/merged/$sum" ]; then
      cp "$f" "$tmp/kept/$(basename "$f")"
      rm "$tmp/merged/$sum"
    fi
  done
done
rm -rf "${corpus:?}"/*
cp "$tmp/kept"/* "$corpus"/
echo "$target: $(ls "$corpus" | wc -l) seeds kept"
