#!/usr/bin/env bash
# scripts/check-floors against the small tree beside this script: the tree passes as it is;
# each include planted into a copy of it either fails, naming the file, the line and the rule,
# or passes where the floors allow it.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
check=${1:-$here/../../scripts/check-floors}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

fail() { echo "FAIL: $*"; failed=1; }

out=$("$check" "$here/tree" 2>&1); rc=$?
[ $rc -eq 0 ] && [ -z "$out" ] || fail "clean tree: rc $rc, output: $out"

# file | planted include | expected: "ok" or a phrase of the rule
while IFS='|' read -r file include want; do
  rm -rf "$work/t" && cp -r "$here/tree" "$work/t"
  echo "#include \"$include\"" >>"$work/t/$file"
  line=$(wc -l <"$work/t/$file")
  out=$("$check" "$work/t" 2>/dev/null); rc=$?
  if [ "$want" = ok ]; then
    [ $rc -eq 0 ] || fail "$file including $include: rc $rc, output: $out"
  elif [ $rc -ne 1 ] || ! grep -q "^$file:$line: includes .*$want" <<<"$out" ||
       [ "$(wc -l <<<"$out")" -ne 1 ]; then
    fail "$file including $include: rc $rc, expected '$file:$line: ... $want', got: $out"
  fi
done <<'EOF'
base/low/low.h|mid/mid.h|includes point down
mid/mid.h|left/left.h|includes point down
base/low/low.h|base/high/high.h|includes point down
base/own.h|base/low/low.h|includes point down
left/left.cpp|right/right_only.h|sibling rooms
left/left.cpp|right_only.h|sibling rooms
right/right_only.h|left/left.h|sibling rooms
left/left.cpp|tests/peer.h|includes point down
left/left.cpp|../right/right_only.h|sibling rooms
left/left_test.cpp|base/low/low.h|ok
base/high/high.cpp|base/own.h|ok
tests/peer.h|base/own.h|ok
EOF

# A floors file that cannot be read as floors stops the check with status 2.
rm -rf "$work/t" && cp -r "$here/tree" "$work/t"
echo "base/side 0" >>"$work/t/cmake/floors.txt"
"$check" "$work/t" >/dev/null 2>&1; rc=$?
[ $rc -eq 2 ] || fail "sub-room on floor 0: rc $rc, expected 2"

exit $failed
