#!/usr/bin/env bash
# Forms single sign-on through a TCP junction to a small application with its own login form:
# - alice asks for the login page and gets the answer to the login post without seeing the
#   form; the post carries the form's hidden fields (character references decoded) and the
#   configured arguments, the login page's cookies, and both responses' cookies reach her;
# - a form without METHOD and ACTION is sent as a GET of the page with the fields as query;
# - a gzip-encoded login page is not scanned (NTXWA2016E); an action on another junction is
#   refused (NTXWA2015E); a page that is no login page passes untouched.
#   junction_fsso_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/integration/junction_test_lib.sh"
jt_init vexgard_jct_fsso

app=$(peer_free_port) app2=$(peer_free_port)
# The second application's address, as the first one's page names it, is fronted by /other.
python3 "$src/tests/integration/fsso_login_app.py" "$app" "http://127.0.0.1:$app2/login.do" &
jt_peer $!
peer_wait_port "$!" "$app" || exit 1
python3 "$src/tests/integration/fsso_login_app.py" "$app2" &
jt_peer $!
peer_wait_port "$!" "$app2" || exit 1
cat >"$root/fsso.conf" <<CONF
[forms-sso-login-pages]
login-page-stanza = app
[app]
login-page = /*.html
login-form-action = *login.do
vyq-resource = app
argument-stanza = app-args
[app-args]
user = cred:AZN_CRED_PRINCIPAL_NAME
pass = string:s3cret
CONF
cat >"$root/fsso-other.conf" <<CONF
[forms-sso-login-pages]
login-page-stanza = other
[other]
login-page = /other.html
login-form-action = *
vyq-resource = app
argument-stanza = none
[none]
CONF
cat >"$root/fsso-get.conf" <<CONF
[forms-sso-login-pages]
login-page-stanza = get
[get]
login-page = /get.html
login-form-action =
vyq-resource = app
argument-stanza = app-args
[app-args]
user = cred:AZN_CRED_PRINCIPAL_NAME
pass = string:s3cret
CONF
jct_file "$jdb" /g tcp "server=127.0.0.1:$app" "FSSOCONFFILE=$root/fsso-get.conf"
jct_file "$jdb" /app tcp "server=127.0.0.1:$app" "FSSOCONFFILE=$root/fsso.conf"
jct_file "$jdb" /gz tcp "server=127.0.0.1:$app" "FSSOCONFFILE=$root/fsso.conf"
jct_file "$jdb" /o tcp "server=127.0.0.1:$app" "FSSOCONFFILE=$root/fsso-other.conf"
jct_file "$jdb" /other tcp "server=127.0.0.1:$app2"
jct_file "$jdb" /posts tcp "server=127.0.0.1:$app"
jt_start

jar=$root/alice.cookies
check "alice logs in" 200 "$(jt_login alice secret "$jar")"
check "the login page gives the login answer" "200 welcome" "$(jt_get /app/login.html -b "$jar") $(cat "$root/body")"
check_grep "the login answer's cookie wins" '^[Ss]et-[Cc]ookie: both=login' "$root/heads"
check_grep "the login page's own cookie reaches alice" '^[Ss]et-[Cc]ookie: pre=1' "$root/heads"
jt_get /posts/posted >/dev/null
check "the post: hidden fields, then the arguments" \
  "token=t%261&lang=%C3%A9A&user=alice&pass=s3cret" "$(head -1 "$root/body")"
check_grep "the post carries the login page's cookies and the charset" \
  'pre=1.*\|application/x-www-form-urlencoded; charset=UTF-8' "$root/body"

check "a form without METHOD and ACTION: a GET of the page itself" "200 welcome get" \
  "$(jt_get /g/get.html -b "$jar") $(cat "$root/body")"
jt_get /posts/posted >/dev/null
check "the GET: the fields as the query, no content-length" "h=1&user=alice&pass=s3cret|none" \
  "$(head -1 "$root/body")|$(sed -n '2s/.*|//p' "$root/body")"

check "a gzip-encoded login page is refused" 500 "$(jt_get /gz/gz.html -b "$jar")"
check_grep "a gzip-encoded login page: NTXWA2016E" 'NTXWA2016E|0x38cf07e0' "$root/body"
check "an action on another junction is refused" 500 "$(jt_get /o/other.html -b "$jar")"
check_grep "an action on another junction: NTXWA2015E" 'NTXWA2015E|0x38cf07df' "$root/body"
check "a page that is no login page passes" "200 page /x" "$(jt_get /app/x -b "$jar") $(cat "$root/body")"
jt_stop
jt_finish
