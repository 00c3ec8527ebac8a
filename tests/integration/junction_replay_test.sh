#!/usr/bin/env bash
# A form POST interrupted by a login, replayed through a TCP junction to tests/integration/
# echo_backend.py: the visitor's POST gets the login page and nothing reaches the back end;
# after alice's login the browser comes back with a GET and the back end gets the POST with its
# body and without the conditional header. A body of exactly request-body-max-read bytes is
# kept; one byte more is answered at the replay with the error of 0x38cf0159, and the back end
# never sees it.
#   junction_replay_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/integration/junction_test_lib.sh"
jt_init vexgard_jct_replay
max_read=512  # the setting's floor
jt_conf server request-body-max-read "$max_read"
jt_conf server request-max-cache 8192

app=$(peer_free_port)
mkdir -p "$root/echo"
python3 "$src/tests/integration/echo_backend.py" "$app" "$root/echo" 2>"$root/echo/err" &
jt_peer $!
peer_wait_port "$!" "$app" || { cat "$root/echo/err"; exit 1; }
jct_file "$jdb" /app tcp "server=127.0.0.1:$app" clientid=insert_pass_user
jt_start

# A form body of N bytes: "a=1&b=" then letters.
form_body() { printf 'a=1&b=%s' "$(head -c $(($1 - 6)) /dev/zero | tr '\0' x)"; }
seen() { cat "$root/echo/requests.log" 2>/dev/null | wc -l; }

for size in "$max_read" $((max_read + 1)); do
  jar=$root/jar.$size
  body=$(form_body "$size")
  before=$(seen)
  code=$(jt_get /app/form -c "$jar" -b "$jar" -d "$body" \
    -H 'If-Modified-Since: Mon, 01 Jan 2024 00:00:00 GMT')
  check "$size bytes: the interrupted POST gets the login page" "200 1" \
    "$code $(grep -c '<title>Login</title>' "$root/body")"
  check "$size bytes: nothing reaches the back end before the login" "$before" "$(seen)"
  code=$(jt_get /qvmslogin.form -c "$jar" -b "$jar" -d 'username=alice&password=secret&login-form-type=pwd')
  check "$size bytes: alice's login sends her back to the form" "302 1" \
    "$code $(grep -ciE '^location: (http://127\.0\.0\.1:[0-9]+)?/app/form' "$root/heads")"
  code=$(jt_get /app/form -c "$jar" -b "$jar")
  if [ "$size" -le "$max_read" ]; then
    check "$size bytes: the replay reaches the back end as the POST" "200|POST /form HTTP/1.1" \
      "$code|$(echoed request)"
    check "$size bytes: with its body" "$size|$body" "$(echoed body-length)|$(echoed body)"
    check "$size bytes: with its content type" application/x-www-form-urlencoded "$(echoed content-type)"
    check "$size bytes: without if-modified-since" "" "$(echoed if-modified-since)"
    check "$size bytes: alice's request" 1 "$(grep -c '^kq-user: alice$' "$root/body")"
    # The header does pass the junction on a request of her own: the replay dropped it.
    jt_get /app/form -b "$jar" -H 'If-Modified-Since: Mon, 01 Jan 2024 00:00:00 GMT' >/dev/null
    check "$size bytes: a direct request keeps if-modified-since" "Mon, 01 Jan 2024 00:00:00 GMT" \
      "$(echoed if-modified-since)"
  else
    check "$size bytes: the replay is refused" 1 "$([ "$code" -ge 400 ] && echo 1)"
    check_grep "$size bytes: the page of 0x38cf0159" '0x38cf0159|38cf0159' "$root/body"
    check "$size bytes: nothing reaches the back end" "$before" "$(seen)"
    # The kept state is gone: the next request is served as it is.
    check "$size bytes: the next GET reaches the back end" "200|GET /form HTTP/1.1" \
      "$(jt_get /app/form -b "$jar")|$(echoed request)"
  fi
done
jt_stop
jt_finish
