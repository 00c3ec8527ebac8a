#!/usr/bin/env bash
# E-community and cross-domain single sign-on between two instances on loopback: A is the
# master (mas.test.corp), B a member (www.test.corp), both of the cookie domain .test.corp with
# one domain key; A makes cross-domain tokens for B and B takes them, under a peer key of each
# other's. A request to B without a session goes to A's vouch-for URL, where alice logs in and
# is sent back to B logged in; a vouch-for naming a return host outside the domain gets no
# token; a replayed vouch-for token is refused. Logged in at A only, /qvmscdsso/<B's URL> on A
# leads to B logged in; its replay and a target without a peer key are refused. The keys are
# random, made as a standard base64 tool writes them.
#   ecsso_curl_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/integration/junction_test_lib.sh"
# Its fixtures (keys, key databases, directory and Kerberos files of the test's own) are written
# as root for a daemon that stays root: the layout's account is named root.
export KS_UNIX_USER=root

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
keys=$(mktemp -d /tmp/vexgard_ecsso_keys.XXXXXX)
key=$keys/domain.key peer_key=$keys/peer.key
for k in "$key" "$peer_key"; do openssl rand -base64 24 >"$k"; chmod 600 "$k"; done

setup a mas.test.corp yes
setup b www.test.corp no
for n in a b; do
  conf=${ROOT[$n]}/etc/vexgardd-default.conf
  jt_conf e-community-sso master-http-port "${PORT[a]}"
  jt_conf e-community-domain-keys test.corp "$key"
done
conf=${ROOT[a]}/etc/vexgardd-default.conf
jt_conf cdsso cdsso-create http
jt_conf cdsso-peers www.test.corp "$peer_key"
conf=${ROOT[b]}/etc/vexgardd-default.conf
jt_conf cdsso cdsso-auth http
jt_conf cdsso-peers mas.test.corp "$peer_key"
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
  rm -rf "$keys"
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

title() { sed -n 's:.*<title>\(.*\)</title>.*:\1:p' "$root/body" | head -1; }

# Without a session anywhere, B sends the browser to A's vouch-for URL; A asks alice to log in.
curl -s -o /dev/null -D "$root/hop1" "${resolve[@]}" -b "$jar" -c "$jar" "http://$B/private/"
check "B sends the browser to A's vouch-for URL" "http://$A/qvmsvouchfor?test-ec&http://$B/private/" \
  "$(grep -i '^location:' "$root/hop1" | tr -d '\r' | sed 's/^[Ll]ocation: //')"
out=$(get "http://$B/private/" -L -b "$jar" -c "$jar")
check "A asks for a login at its vouch-for URL" "200 http://$A/qvmsvouchfor?test-ec&http://$B/private/ Login" \
  "$out $(title)"
# Her login at A goes back to the vouch-for URL, which vouches: she is logged in at B.
out=$(get "http://$A/qvmslogin.form" -L -b "$jar" -c "$jar" \
  -d "username=alice&password=secret&login-form-type=pwd")
check "the login at A comes back to B" 1 "$(case $out in "200 http://$B/private/?KS-VFHOST=mas.test.corp&KS-VF="*) echo 1 ;; esac)"
check_grep "alice reads B's private page" "<title>Private</title>" "$root/body"
check "A sets the e-community cookie" 1 "$(grep -c 'KS-ECC' "$jar")"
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

# Cross-domain: alice logged in at A only; /qvmscdsso with B's URL makes a token for B and
# sends her there, logged in.
cjar=$root/cdsso.jar
code=$(curl -s -o /dev/null -w '%{http_code}' "${resolve[@]}" -b "$cjar" -c "$cjar" \
  -d "username=alice&password=secret&login-form-type=pwd" "http://$A/qvmslogin.form")
check "alice logs in at A" 200 "$code"
curl -s -o /dev/null -D "$root/cdhop" "${resolve[@]}" -b "$cjar" "http://$A/qvmscdsso/http://$B/private/"
cd_url=$(grep -i '^location:' "$root/cdhop" | tr -d '\r' | sed 's/^[Ll]ocation: //')
check "/qvmscdsso on A sends the browser to B with a token" 1 \
  "$(case $cd_url in "http://$B/private/?KS-REFERER=mas.test.corp&KS-ID="*) echo 1 ;; esac)"
out=$(get "$cd_url" -b "$cjar" -c "$cjar")
check "/qvmscdsso on A leads to B logged in" "200 Private" "${out%% *} $(title)"
check "B's session from the token serves alice" "200 Private" \
  "$(get "http://$B/private/" -b "$cjar" -c "$cjar" | cut -d' ' -f1) $(title)"
get "$cd_url" -b "$root/cdjar2" -c "$root/cdjar2" >/dev/null
check "a replayed cross-domain token is refused" 0 "$(grep -c '<title>Private</title>' "$root/body")"
code=$(curl -s -o /dev/null -D "$root/cdevil" -w '%{http_code}' "${resolve[@]}" -b "$cjar" \
  "http://$A/qvmscdsso/http://evil.example:${PORT[b]}/private/")
check "no cross-domain token for a host without a peer key" "404 0" \
  "$code $(grep -ci '^location:' "$root/cdevil")"

jt_finish
