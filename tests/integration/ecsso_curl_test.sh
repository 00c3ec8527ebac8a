#!/usr/bin/env bash
# E-community single sign-on between two instances on loopback: A is the master
# (mas.test.corp), B a member (www.test.corp), both of the cookie domain .test.corp with one
# domain key. After a login at A, a request to B without a session goes to A's vouch-for URL
# and comes back to B logged in; a vouch-for naming a return host outside the domain gets no
# token; a replayed vouch-for token is refused.
#   ecsso_curl_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/integration/junction_test_lib.sh"

# Two roots; the lib's $root, $conf, $port and $daemon are those of the instance last set up.
declare -A ROOT PORT PID
setup() {  # name host is-master
  jt_init "vexgard_ecsso_$1"
  ROOT[$1]=$root PORT[$1]=$port
  jt_conf server web-host-name "$2"
  jt_conf forms forms-auth http
  jt_conf e-community-sso e-community-sso-auth http
  jt_conf e-community-sso is-master-authn-server "$3"
  jt_conf e-community-sso master-authn-server mas.test.corp
  jt_conf e-community-sso e-community-name test-ec
  jt_conf e-community-sso ec-cookie-domain .test.corp
  jt_conf e-community-sso ec-cookie-token-integrity yes
}
key=$(mktemp /tmp/vexgard_ecsso_key.XXXXXX)
echo MDEyMzQ1Njc4OWFiY2RlZkZFRENCQTk4 >"$key"  # 24 key bytes
chmod 600 "$key"

setup a mas.test.corp yes
setup b www.test.corp no
for n in a b; do
  conf=${ROOT[$n]}/etc/vexgardd-default.conf
  jt_conf e-community-sso master-http-port "${PORT[a]}"
  jt_conf e-community-domain-keys test.corp "$key"
done
start() {  # name
  root=${ROOT[$1]} port=${PORT[$1]} conf=${ROOT[$1]}/etc/vexgardd-default.conf
  jt_start
  PID[$1]=$daemon
  jt_peer "$daemon"
  daemon=
}
finish() {
  local p n
  for p in "${peers[@]}"; do peer_stop "$p"; done
  rm -f "$key"
  for n in a b; do [ -z "${ROOT[$n]:-}" ] || [ -n "${KS_TEST_KEEP:-}" ] || rm -rf "${ROOT[$n]}"; done
}
trap finish EXIT
start a
start b
root=${ROOT[b]}

A=mas.test.corp:${PORT[a]} B=www.test.corp:${PORT[b]}
resolve=(--resolve "$A:127.0.0.1" --resolve "$B:127.0.0.1"
  --resolve "evil.example:${PORT[b]}:127.0.0.1")
get() {  # url [curl options...]: status, then the last URL; body in $root/body
  local url=$1
  shift
  curl -s -o "$root/body" -D "$root/heads" -w '%{http_code} %{url_effective}' --max-time 30 \
    "${resolve[@]}" "$@" "$url"
}
jar=$root/jar

# alice logs in at A; then B, without a session of its own, sends her to A's vouch-for URL,
# which sends her back with a token: logged in at B.
code=$(curl -s -o /dev/null -w '%{http_code}' "${resolve[@]}" -b "$jar" -c "$jar" \
  -d "username=alice&password=secret&login-form-type=pwd" "http://$A/qvmslogin.form")
check "alice logs in at A" 200 "$code"
check "A sets the e-community cookie" 1 "$(grep -c 'KS-ECC' "$jar")"
# (/private/ is the demo layout's object that only alice may read.)
curl -s -o /dev/null -D "$root/hop1" "${resolve[@]}" -b "$jar" -c "$jar" "http://$B/private/"
check "B sends the browser to A's vouch-for URL" "http://$A/qvmsvouchfor?test-ec&http://$B/private/" \
  "$(grep -i '^location:' "$root/hop1" | tr -d '\r' | sed 's/^[Ll]ocation: //')"
out=$(get "http://$B/private/" -L -b "$jar" -c "$jar")
check "the browser comes back to B" 1 "$(case $out in "200 http://$B/private/?KS-VFHOST=mas.test.corp&KS-VF="*) echo 1 ;; esac)"
check_grep "alice reads B's private page" "<title>Private</title>" "$root/body"
check "B's own session serves alice" "200 http://$B/private/page-1k.html 0" \
  "$(get "http://$B/private/page-1k.html" -b "$jar" -c "$jar") $(grep -c '<title>Login' "$root/body")"

# A new vouch-for of alice at A, used once on a fresh browser, then replayed on another.
curl -s -o /dev/null -D "$root/vfheads" "${resolve[@]}" -b "$jar" \
  "http://$A/qvmsvouchfor?test-ec&http://$B/private/"
vf=$(grep -i '^location:' "$root/vfheads" | tr -d '\r' | sed 's/^[Ll]ocation: //')
check "A vouches with a token" 1 "$(case $vf in *KS-VF=*) echo 1 ;; esac)"
get "$vf" -b "$root/jar2" -c "$root/jar2" >/dev/null
check_grep "the token logs alice in at B" "<title>Private</title>" "$root/body"
out=$(get "$vf" -b "$root/jar3" -c "$root/jar3")
check "a replayed token is refused" 0 "$(grep -c '<title>Private</title>' "$root/body")"

# A vouch-for naming a return host outside the e-community domain: no token.
curl -s -o /dev/null -D "$root/evil" "${resolve[@]}" -b "$jar" \
  "http://$A/qvmsvouchfor?test-ec&http://evil.example:${PORT[b]}/private/"
check "no vouch-for for a host outside the domain" 0 "$(grep -ci '^location:.*evil' "$root/evil")"

jt_finish
