#!/usr/bin/env bash
# E-community single sign-on of the plug-in across three kswebgtw instances, each behind its
# own web-server stand-in with the IIS module: the master authentication server
# master.test.example (Basic logins from the registry file, the e-community module answering
# vouch-for requests) and the members a.test.example and b.test.example (the e-community
# module as their authentication, cookie sessions of the scripted test module). All three share
# one domain key for "test.example"; curl reaches them by name (--resolve) with a cookie jar.
# The application behind the forwarding handler (nginx) echoes the Cookie header it receives.
# vexgardd instances join the same e-community: one as a master, one as a member.
#   kswebgtw_ecsso_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
tmp=$(mktemp -d /tmp/kswebgtw_ecsso.XXXXXX)
pids=()
channels=()
. "$src/tests/integration/junction_test_lib.sh"
# Its fixtures (keys, key databases and peers' files of the test's own) are written as root for
# a daemon that stays root: the layout's account is named root.
export KS_UNIX_USER=root
. "$src/tests/kswebgtw/sso_test_lib.sh"

declare -A VXROOT VXPORT
cleanup() {
  local p n
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  for c in "${channels[@]}"; do rm -f /dev/shm/ksgtw.*":$c:"*; done
  jt_cleanup
  for n in "${!VXROOT[@]}"; do [ -n "${KS_TEST_KEEP:-}" ] || rm -rf "${VXROOT[$n]}"; done
  [ -n "${KS_TEST_KEEP:-}" ] || rm -rf "$tmp"
}
trap cleanup EXIT

mods=$build/webplugin/proxy/module/modules
key=$tmp/ec.key
ec=test-ec

# Lays out one instance: ROLE master (Basic logins) or member (AUTHN its authentication
# modules, in the order the module manager loads them; cookie sessions of the scripted module;
# the failover module issuing "KS-ID"); further lines go into its [ecsso] stanza. Started
# later with sso_start NAME.
ec_layout() {  # name role authn [line...]
  local name=$1 role=$2 authn=$3 conf=$tmp/$1/etc/kswebgtw.conf
  shift 3
  sso_layout "$name"
  sed -i -e "s|^ba = ksgtw-ba-module|&\necsso = ksgtw-ecsso-module\nfo = ksgtw-failovercookie-module\nscripted = gtw-scripted-module|" \
    -e "s|^path = .*|&,$mods/ecsso,$mods/failovercookie,$build/tests/modules|" "$conf"
  if [ "$role" = master ]; then
    sed -i -e 's/^session = ba$/&\npre-authzn = ecsso/' "$conf"
  else
    sed -i -e "s/^authentication = ba\$/authentication = $authn/" \
      -e 's/^session = ba$/session = scripted\npre-authzn = ecsso\npost-authzn = fo/' "$conf"
  fi
  {
    printf '\n[ecsso]\ne-community-name = %s\nis-master-authn-server = %s\n' "$ec" \
      "$([ "$role" = master ] && echo yes || echo no)"
    printf 'use-utf8 = yes\ndisable-ec-cookie = no\nvf-token-integrity = yes\n'
    printf '%s\n' "$@"
    printf '\n[ecsso-domain-keys]\ntest.example = %s\n' "$key"
    sso_fo_stanza
  } >>"$conf"
}

# Key files are in the runtime's base64 alphabet, with "-" in place of "/".
head -c 24 /dev/urandom | base64 | tr / - >"$key"
chmod 600 "$key"
sso_app
sso_keys

# The master: Basic logins, no retry after a failed one, form redirects for return URLs of
# 1000 characters and more; "held" is locked in its registry. It sets no e-community cookie
# of its own, so that the members' cookies name the member that can vouch.
ec_layout master master ba "allow-login-retry = false" \
  "enable-form-redirects = yes" "form-redirect-minimum-size = 1000"
sed -i 's/^disable-ec-cookie = no/disable-ec-cookie = yes/' "$tmp/master/etc/kswebgtw.conf"
cat >>"$tmp/master/etc/registry.conf" <<'REG'

[user:held]
dn = cn=held,o=example
uuid = 11111111-2222-4333-8444-777777777777
password = $pbkdf2-sha256$1000$a1b2c3d4e5f60718$3337175436443d11af0c1ceacb38b197e775d73b7b47ae12c8af417b1759464d
locked = yes
REG
sso_start master
masters=("master-authn-server = master.test.example" "master-http-port = ${ports[master]}"
  "master-https-port = ${tls_ports[master]}")
# A loads the failover module before the e-community module, B after it.
ec_layout a member "fo, ecsso" "${masters[@]}" \
  "master-logout-uri = bye" "no-mas-logout-uri = /locallogout" \
  "no-mas-logout-success = localout.html" "enable-form-redirects = yes"
printf '<html><body><p>Goodbye %%USERNAME%%</p></body></html>\n' \
  >"$tmp/a/nls/html/C/utf-8/localout.html"
sso_start a
ec_layout b member "ecsso, fo" "${masters[@]}"
sso_start b
log_m=$tmp/master/log/kswebgtw.out

M=master.test.example:${ports[master]} A=a.test.example:${ports[a]} B=b.test.example:${ports[b]}
resolve=(--resolve "$M:127.0.0.1" --resolve "$A:127.0.0.1" --resolve "$B:127.0.0.1"
  --resolve "evil.example:${ports[a]}:127.0.0.1"
  --resolve "master.test.example:${tls_ports[master]}:127.0.0.1"
  --resolve "a.test.example:${tls_ports[a]}:127.0.0.1")
get() {  # url [curl options...]: status and last URL; body in $tmp/body, heads in $tmp/heads
  local url=$1
  shift
  curl -s -o "$tmp/body" -D "$tmp/heads" -w '%{http_code} %{url_effective}' --max-time 20 \
    "${resolve[@]}" "$@" "$url"
}
location() { grep -i '^location:' "$tmp/heads" | tail -1 | tr -d '\r' | sed 's/^[Ll]ocation: //'; }
set_cookie() { grep -i "^set-cookie: $1=" "$tmp/heads" | tail -1 | tr -d '\r'; }
cookie_value() { set_cookie "$1" | sed "s/^[^=]*=\([^;]*\).*/\1/"; }
reached() { grep -c '^cookie=\[' "$tmp/body"; }
# The vouch-for token of a Location: what follows "KS-VF=" (the token text with its name).
vf_token() { sed -n 's/.*[?&]\(KS-VF=[^&]*\).*/\1/p' <<<"$1"; }
vft() { "$tool" vft-open "$key" "$1"; }
count() { grep -c -- "$1" "$2"; }

# 1. An unauthenticated request at A goes to the master's vouch-for URI with the e-community
# name and the return URL; the master asks for Basic, vouches, and A signs alice on and gives
# her the e-community cookie for test.example (over HTTP without Secure).
jar=$tmp/alice.jar
get "http://$A/app/index.html?x=1" >/dev/null
check "A: the first request goes to the master's vouch-for URI" \
  "http://$M/qvmsvouchfor?$ec&http://$A/app/index.html?x=1" "$(location)"
check "A: the master asks for Basic" 401 \
  "$(get "$(location)" | cut -d' ' -f1)"
check "A: after the vouch-for exchange alice reaches A's application" 1 \
  "$(get "http://$A/app/index.html" -L --location-trusted -u alice:secret -b "$jar" -c "$jar" \
     >/dev/null; reached)"
ecc=$(set_cookie KS-ECC)
check "A: KS-ECC for the domain test.example" 1 "$(grep -ci '; domain=\.\?test\.example' <<<"$ecc")"
check "A: KS-ECC over HTTP is not Secure" 0 "$(grep -ci 'secure' <<<"$ecc")"
ecc_a=$(cookie_value KS-ECC)
check "A: KS-ECC names A, its e-community, vouch-for URI and HTTP port (opened in CBC mode)" \
  "a.test.example $ec /qvmsvouchfor ks-ecc-http=${ports[a]}" "$("$tool" ecc-open "$key" "$ecc_a")"
check "A: her session serves the next request" "200 1" \
  "$(get "http://$A/app/index.html" -b "$jar" -c "$jar" | cut -d' ' -f1) $(reached)"
# Over HTTPS (the master's HTTPS port): the cookie is Secure and names A's HTTPS port.
get "https://a.test.example:${tls_ports[a]}/app/index.html" -k -L --location-trusted \
  -u alice:secret -b "$tmp/tls.jar" -c "$tmp/tls.jar" >/dev/null
check "A over HTTPS: the vouch-for request went to the master's HTTPS port" 1 \
  "$(grep -ci "^location: https://master.test.example:${tls_ports[master]}/qvmsvouchfor?" "$tmp/heads")"
check "A over HTTPS: KS-ECC is Secure" 1 "$(set_cookie KS-ECC | grep -ci '; secure')"
check "A over HTTPS: KS-ECC names A's HTTPS port" \
  "a.test.example $ec /qvmsvouchfor ks-ecc-https=${tls_ports[a]}" \
  "$("$tool" ecc-open "$key" "$(cookie_value KS-ECC)")"

# 2. B sends alice to A, the server her cookie names; cookies of B itself, too old, or of
# another e-community are passed over (then B uses its configured master).
get "http://$B/app/" -b "$jar" >/dev/null
check "B: the vouch-for request goes to A" "http://$A/qvmsvouchfor?$ec&http://$B/app/" "$(location)"
check "B: A vouches for alice's session and B signs her on" "200 1" \
  "$(get "http://$B/app/index.html" -L -b "$jar" -c "$jar" | cut -d' ' -f1) $(reached)"
ecc_make() { "$tool" ecc-make "$key" "$1" "$2" /qvmsvouchfor ks-ecc-http "$3" "$4" test.example; }
own=$(ecc_make b.test.example "$ec" "${ports[b]}" 0)
old=$(ecc_make a.test.example "$ec" "${ports[a]}" 400)
other=$(ecc_make a.test.example other-ec "${ports[a]}" 0)
fresh=$(ecc_make a.test.example "$ec" "${ports[a]}" 0)
while IFS='|' read -r what cookies want; do
  get "http://$B/app/" -H "Cookie: $cookies" >/dev/null
  check "B: $what" "http://$want/qvmsvouchfor?$ec&http://$B/app/" "$(location)"
done <<CASES
A's cookie|KS-ECC=$fresh|$A
B's own, too old, other e-community, then A's|KS-ECC=$own; KS-ECC=$old; KS-ECC=$other; KS-ECC=$fresh|$A
B's own cookie only|KS-ECC=$own|$M
a cookie older than ec-cookie-lifetime|KS-ECC=$old|$M
a cookie of another e-community|KS-ECC=$other|$M
CASES

# 3. Failed logins at the master ("allow-login-retry" false) go back to A with the failure
# status in the vouch-for token, a locked account with its own status; A signs nobody on.
while IFS='|' read -r what user want; do
  get "http://$M/qvmsvouchfor?$ec&http://$A/app/" -u "$user" >/dev/null
  back=$(location)
  check "master: $what returns to A" "http://$A/app/?KS-VFHOST=" "${back%%master.test.example*}"
  check "master: $what, the token's status" "$want - $ec" "$(vft "$(vf_token "$back")")"
  check "A: the token of $what signs nobody on" 0 "$(get "$back" >/dev/null; reached)"
done <<CASES
a wrong password|alice:wrong|0x132120c8
a locked account|held:secret|0x13212132
CASES

# 4. Vouch-for requests the master refuses: no token, the reason logged; a token used once
# is refused when replayed.
while IFS='|' read -r what query msg; do
  before=$(count "$msg" "$log_m")
  get "http://$M/qvmsvouchfor?$query" -u alice:secret >/dev/null
  check "master: $what gets no token" "" "$(vf_token "$(location)")"
  check "master: $what is logged ($msg)" 1 $(( $(count "$msg" "$log_m") - before ))
done <<CASES
a return URL on a host without a domain key|$ec&http://evil.example:${ports[a]}/app/|QLBIC0725W
an empty query||QLBIC0710E
another e-community|other-ec&http://$A/app/|QLBIC0724W
CASES
get "http://$M/qvmsvouchfor?$ec&http://$A/app/index.html" -u alice:secret >/dev/null
vouched=$(location)
check "master: a logged-in user's vouch-for token" "0 alice $ec" "$(vft "$(vf_token "$vouched")")"
check "A: the token signs a new browser on" "200 1" \
  "$(get "$vouched" -b "$tmp/t1.jar" -c "$tmp/t1.jar" | cut -d' ' -f1) $(reached)"
check "A: the same token replayed is refused" "302 0" \
  "$(get "$vouched" -b "$tmp/t2.jar" -c "$tmp/t2.jar" | cut -d' ' -f1) $(reached)"
# "KS-VFHOST" is the browser's word: A takes a token only when it opens under its domain key,
# names its e-community and is younger than "vf-token-lifetime" (180 s).
head -c 24 /dev/urandom | base64 | tr / - >"$tmp/other.key"
chmod 600 "$tmp/other.key"
vft_make() { "$tool" vft-make "$1" alice "$2" "$3"; }
while IFS='|' read -r what host token want; do
  check "A: $what" "$want" \
    "$(get "http://$A/app/index.html?KS-VFHOST=$host&$token" | cut -d' ' -f1) $(reached)"
done <<CASES
a token made with the domain key|master.test.example|$(vft_make "$key" "$ec" 0)|200 1
a token older than vf-token-lifetime|master.test.example|$(vft_make "$key" "$ec" 200)|302 0
a token of another e-community|master.test.example|$(vft_make "$key" other-ec 0)|302 0
a token under another key, KS-VFHOST naming its host|evil.example|$(vft_make "$tmp/other.key" "$ec" 0)|302 0
CASES

# 5. Logouts at A: "/qvmslogout" goes to the master's "master-logout-uri" and ends the local
# session; "no-mas-logout-uri" ends only the local session and shows its page.
check "A: /qvmslogout of a logged-in user goes to the master's logout URI" "302 http://$M/bye" \
  "$(get "http://$A/qvmslogout" -b "$jar" -c "$jar" | cut -d' ' -f1) $(location)"
check "A: afterwards alice has no session at A" "http://$M/qvmsvouchfor?$ec&http://$A/app/" \
  "$(get "http://$A/app/" -b "$jar" -c "$jar" >/dev/null; location)"
check "A: /qvmslogout without a session is not passed to the master" "" \
  "$(get "http://$A/qvmslogout" -b "$tmp/none.jar" >/dev/null; location | grep bye)"
jar2=$tmp/alice2.jar
get "http://$A/app/" -L --location-trusted -u alice:secret -b "$jar2" -c "$jar2" >/dev/null
check "A: the local logout page names alice" "200 1" \
  "$(get "http://$A/locallogout" -b "$jar2" -c "$jar2" | cut -d' ' -f1) $(grep -c 'Goodbye.*alice' "$tmp/body")"
check "A: the local logout does not involve the master" "" "$(location)"
check "A: after it, alice has no session at A" "http://$M/qvmsvouchfor?$ec&http://$A/app/" \
  "$(get "http://$A/app/" -b "$jar2" -c "$jar2" >/dev/null; location)"

# 6. Form redirects: a return URL of 1000 characters or more comes back as the master's form
# page, which posts the token with "KS-ECSSO-POST"=1; A reads the posted body and answers
# the request as a GET (the application's static page refuses a POST).
long=$(head -c 1200 /dev/zero | tr '\0' y)
get "http://$A/app/index.html?pad=$long" >/dev/null
get "$(location)" -u alice:secret >/dev/null
check "master: a long return URL gets the form page" "1 1" \
  "$(grep -c 'KS-ECSSO-POST=1' "$tmp/body") $(grep -ci "TYPE='HIDDEN' NAME='KS-VF'" "$tmp/body")"
python3 - "$tmp/body" >"$tmp/form.args" <<'PY'
import html, re, sys
page = open(sys.argv[1]).read()
print(html.unescape(re.search(r'action="([^"]*)"', page, re.I).group(1)))
for name, value in re.findall(r"NAME='([^']*)' VALUE='([^']*)'", page):
  print(f"--data-urlencode\n{html.unescape(name)}={html.unescape(value)}")
PY
mapfile -t form <"$tmp/form.args"
check "A: the posted token signs alice on, answered as a GET" "200 1" \
  "$(get "${form[0]}" "${form[@]:1}" -b "$tmp/f.jar" -c "$tmp/f.jar" | cut -d' ' -f1) $(reached)"
get "http://$M/qvmsvouchfor?$ec&http://$A/app/" -u alice:secret >/dev/null
check "master: a short return URL is still a redirect" 302 \
  "$(head -1 "$tmp/heads" | cut -d' ' -f2)"
# The same in a browser: the form page submits itself, and the browser ends on A's page.
chromium --headless --no-sandbox --disable-gpu --user-data-dir="$tmp/chromium" \
  --host-resolver-rules="MAP *.test.example 127.0.0.1" --virtual-time-budget=20000 \
  --dump-dom "http://alice:secret@$M/qvmsvouchfor?$ec&http://$A/app/index.html?pad=$long" \
  >"$tmp/body" 2>"$tmp/chromium.err"
check "browser: the posted form signs alice on at A" 1 "$(grep -c 'cookie=\[' "$tmp/body")"

# 7. Both token modules in one process without "pre-410-compatible-tokens", whichever loads
# first: one warning for the defaulted key, and their tokens open with CBC-mode keys only.
for n in a b; do
  check "$n: one warning for the defaulted token mode" 1 \
    "$(grep -c 'QLBIC0223W.*pre-410-compatible-tokens' "$tmp/$n/log/kswebgtw.out")"
done
get "http://$B/app/" -L --location-trusted -u alice:secret -b "$tmp/b.jar" -c "$tmp/b.jar" >/dev/null
check "B: its own KS-ECC (made after a login through the master) opens in CBC mode" \
  "b.test.example $ec /qvmsvouchfor ks-ecc-http=${ports[b]}" \
  "$("$tool" ecc-open "$key" "$(cookie_value KS-ECC)")"
for n in a b; do
  fo=$(cat "$tmp"/*.jar | grep "$n\.test\.example.*KS-ID" | awk '{print $7}' | tail -1)
  check "$n: its failover cookie opens in CBC mode" alice \
    "$("$tool" failover-open "$tmp/fo.key" "$fo" 2>&1)"
done

# 8. vexgardd in the same e-community (same domain key and name): "vx" as a master, "vxs" as
# a member whose master is the plug-in's; C, a fourth plug-in member, has vx as its master.
# vexgardd's "ec-cookie-lifetime" counts minutes (0 would refuse every cookie).
vx_setup() {  # name host is-master master-host master-port
  jt_init "kswebgtw_ecsso_$1"
  VXROOT[$1]=$root VXPORT[$1]=$port
  jt_conf server web-host-name "$2"
  jt_conf forms forms-auth http
  jt_conf e-community-sso e-community-sso-auth http
  jt_conf e-community-sso is-master-authn-server "$3"
  jt_conf e-community-sso master-authn-server "$4"
  jt_conf e-community-sso master-http-port "$5"
  jt_conf e-community-sso e-community-name "$ec"
  jt_conf e-community-sso ec-cookie-domain .test.example
  jt_conf e-community-sso ec-cookie-lifetime 5
  jt_conf e-community-sso ec-cookie-token-integrity yes
  jt_conf e-community-sso ec-cookie-token-privacy yes
  jt_conf e-community-domain-keys test.example "$key"
  jt_start
  jt_peer "$daemon"
  daemon=
}
vx_setup vx vx.test.example yes vx.test.example 80
vx_setup vxs vxs.test.example no master.test.example "${ports[master]}"
X=vx.test.example:${VXPORT[vx]} XS=vxs.test.example:${VXPORT[vxs]}
ec_layout c member ecsso "master-authn-server = vx.test.example" \
  "master-http-port = ${VXPORT[vx]}"
sso_start c
C=c.test.example:${ports[c]}
resolve+=(--resolve "$X:127.0.0.1" --resolve "$XS:127.0.0.1" --resolve "$C:127.0.0.1")
title() { sed -n 's:.*<title>\(.*\)</title>.*:\1:p' "$tmp/body" | head -1; }

vxjar=$tmp/vx.jar
curl -s -o /dev/null "${resolve[@]}" -c "$vxjar" -b "$vxjar" \
  -d "username=alice&password=secret&login-form-type=pwd" "http://$X/qvmslogin.form"
check "vx: the forms login sets its KS-ECC" 1 "$(grep -c 'KS-ECC' "$vxjar")"
grep -v 'KS-ECC' "$vxjar" >"$tmp/vx-session.jar"
get "http://$C/app/" -b "$tmp/vx-session.jar" >/dev/null
check "C: sends the browser to vexgardd, its master" "http://$X/qvmsvouchfor?$ec&http://$C/app/" \
  "$(location)"
check "C: vexgardd vouches for alice and C signs her on" "200 1" \
  "$(get "http://$C/app/index.html" -L -b "$tmp/vx-session.jar" -c "$tmp/vx-session.jar" |
     cut -d' ' -f1) $(reached)"
get "http://$A/app/" -b "$vxjar" >/dev/null
check "A: vexgardd's KS-ECC sends A's vouch-for request to vexgardd" \
  "http://$X/qvmsvouchfor?$ec&http://$A/app/" "$(location)"
check "A: vexgardd vouches and A signs alice on" "200 1" \
  "$(get "http://$A/app/index.html" -L -b "$vxjar" -c "$vxjar" | cut -d' ' -f1) $(reached)"
jar3=$tmp/alice3.jar
get "http://$A/app/" -L --location-trusted -u alice:secret -b "$jar3" -c "$jar3" >/dev/null
get "http://$XS/private/" -b "$jar3" >/dev/null
check "vxs: A's KS-ECC sends vexgardd's vouch-for request to A" \
  "http://$A/qvmsvouchfor?$ec&http://$XS/private/" "$(location)"
check "vxs: A vouches and vexgardd serves alice's private page" "200 Private" \
  "$(get "http://$XS/private/" -L -b "$jar3" -c "$jar3" | cut -d' ' -f1) $(title)"

echo "failures: $failures"
[ "$failures" -eq 0 ]
