#!/usr/bin/env bash
# The request-log format that docs/operators.md gives for the Common Log Format, taken from the
# notes into a laid-out instance file: each request's line is host, identity, user, the time in
# brackets, the request line in quotes, status and bytes, as the Common Log Format has them
# (only the line end is CR LF). The shipped format writes the time without brackets.
#   request_log_clf_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/integration/junction_test_lib.sh"
jt_init vexgard_request_log_clf
log=$root/www-default/log/request.log
# The line of the notes' code block, as written there.
format=$(sed -n 's/^request-log-format = \(.*\[%t\].*\)$/\1/p' "$src/docs/operators.md")
check "the notes give one format line for the Common Log Format" 1 \
  "$([ -n "$format" ] && printf '%s\n' "$format" | wc -l)"
shipped=$(sed -n 's/^request-log-format = //p' "$src/data/vexgardd/vexgardd.conf")

# One run with a format: "/" as a visitor, alice's login and her page; the stop writes the log.
run_with() {  # format
  rm -f "$log"
  jt_conf logging request-log-format "$1"
  jt_start
  curl -s -o /dev/null --max-time 10 "http://127.0.0.1:$port/"
  jt_login alice secret "$root/jar" >/dev/null
  bytes=$(curl -s -o /dev/null -w '%{size_download}' -b "$root/jar" --max-time 10 \
    "http://127.0.0.1:$port/private/page-1k.html")
  jt_stop
}

run_with "$format"
time='[0-9]{2}/[A-Z][a-z]{2}/[0-9]{4}:[0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}'
check "the notes' format: every line is a Common Log Format line" 0 \
  "$(grep -cvE "^[^ ]+ - [^ ]+ \[$time\] \"[A-Z]+ [^ ]+ HTTP/1\.[01]\" [0-9]{3} ([0-9]+|-)"$'\r'"\$" "$log")"
check_grep "the notes' format: a visitor's request" \
  "^127\.0\.0\.1 - - \[$time\] \"GET / HTTP/1\.1\" 200 [0-9]+"$'\r'"\$" "$log"
check_grep "the notes' format: alice's page, her name, its bytes" \
  "^127\.0\.0\.1 - alice \[$time\] \"GET /private/page-1k\.html HTTP/1\.1\" 200 $bytes"$'\r'"\$" "$log"

run_with "$shipped"
check_grep "the shipped format: the time without brackets" \
  "^127\.0\.0\.1 - - $time \"GET / HTTP/1\.1\" 200 [0-9]+"$'\r'"\$" "$log"
jt_finish
