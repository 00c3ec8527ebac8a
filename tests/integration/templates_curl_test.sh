#!/usr/bin/env bash
# Template pages, error pages and the local response redirect of a started vexgardd (the demo
# layout), with curl: the page language by Accept-Language, macros (a request header escaped,
# adjacent percent signs and unknown names as written), the fallback page, error pages with
# their statuses and headers, and, after a restart with the local response redirect on, the
# redirect with its operation, the error marker answered locally and a forged Host kept out of
# the Location; after one more restart under a Latin-1 locale with utf8-template-macros-enabled
# off, macro values in the local code page.
#   templates_curl_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
root=$(mktemp -d /tmp/vexgard_templates.XXXXXX)
failures=0
daemon=-1
cleanup() {
  if [ "$daemon" -gt 0 ]; then kill -TERM "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null; fi
  rm -rf "$root"
}
trap cleanup EXIT
check() {  # name expected actual
  if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected '$2', got '$3'"; failures=$((failures + 1)); fi
}
title() { sed -n 's:.*<title>\(.*\)</title>.*:\1:p' "$1" | head -1; }
free_port() { "$src/scripts/free_port"; }
http_port=$(free_port) https_port=$(free_port)
KS_DEMO_USERS=yes "$src/scripts/vexgard_layout.sh" "$root" "$http_port" "$https_port" "$build" >"$root/layout.out" 2>&1 ||
  { cat "$root/layout.out"; exit 1; }
conf=$root/etc/vexgardd-default.conf
srv=$root/www-default
ca=$srv/certs/ca.pem
export KS_INSTALL_ROOT=$root

start() {
  "$root/bin/vexgardd" -config "$conf" -foreground >>"$root/daemon.out" 2>&1 &
  daemon=$!
  for _ in $(seq 150); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$http_port") 2>/dev/null; then return; fi
    kill -0 "$daemon" 2>/dev/null || break
    sleep 0.1
  done
  echo "vexgardd did not start"; cat "$root/daemon.out"; exit 1
}
stop() { kill -TERM "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null; daemon=-1; }
# get NAME CURL-ARGS...: the status; the body in $root/NAME.body, the head in $root/NAME.head.
get() {
  local name=$1; shift
  curl -sS --max-time 10 -o "$root/$name.body" -D "$root/$name.head" -w '%{http_code}' "$@" \
    2>"$root/$name.err"
}
head_of() { grep -i "^$2:" "$root/$1.head" | head -1 | cut -d' ' -f2- | tr -d '\r'; }
base=http://127.0.0.1:$http_port
sbase=https://localhost:$https_port

start
# The language of the page: neither de_DE nor de is installed, so fr; en-US is "C".
check "fr login page: status" 200 "$(get fr "$base/private/" -H 'Accept-Language: de-de;q=0.9, fr')"
check "fr login page" "Connexion" "$(title "$root/fr.body")"
check "en-US login page" 200 "$(get en "$base/private/" -H 'Accept-Language: en-US')"
check "en-US login page: C" "Login" "$(title "$root/en.body")"
check "a path as language" 200 "$(get path "$base/private/" -H 'Accept-Language: ../../../etc')"
check "a path as language: C" "Login" "$(title "$root/path.body")"

# Macros of a changed template (templates are read at each page).
cp "$srv/lib/html/C/login.html" "$root/login.saved"
sed -i 's:</body>:<p id="probe">[%HTTPHDR{User-Agent}%] 100%% %NOSUCH% %HTTPHDR{X-None}%</p>\n</body>:' \
  "$srv/lib/html/C/login.html"
get ua "$base/private/" -A '<script>x</script>' >/dev/null
check "User-Agent escaped" 1 "$(grep -c '^<p id="probe">\[&lt;script&gt;x&lt;/script&gt;\] 100%% %NOSUCH% Unknown</p>$' "$root/ua.body")"
check "no script from the header" 0 "$(grep -c '<script>' "$root/ua.body")"
# No template at all: the fallback page, 500.
mkdir -p "$root/hidden/C" "$root/hidden/fr"
mv "$srv/lib/html/C/login.html" "$root/hidden/C/"
mv "$srv/lib/html/fr/login.html" "$root/hidden/fr/"
check "no template: 500" 500 "$(get none "$base/private/" -H 'Accept-Language: fr')"
check "no template: fallback" "500 Internal Server Error" "$(title "$root/none.body")"
check "no template: text/html" "text/html" "$(head_of none content-type)"
mv "$root/hidden/fr/login.html" "$srv/lib/html/fr/"
cp "$root/login.saved" "$srv/lib/html/C/login.html"

# A missing file: the 404 page from 38cf0428.html, in the browser's language.
check "missing file: 404" 404 "$(get missing "$base/no/such/page.html")"
check "missing file: page" "Not Found" "$(title "$root/missing.body")"
check "missing file: cache-control" "no-cache" "$(head_of missing cache-control)"
check "missing file: pragma" "no-cache" "$(head_of missing pragma)"
check "missing file in fr" "Page introuvable" \
  "$(get missingfr "$base/no/such/page.html" -H 'Accept-Language: fr-CA' >/dev/null; title "$root/missingfr.body")"

# Error pages: bob may not read /private/.
check "403 for bob" 403 "$(get bob --cacert "$ca" -u bob:secret "$sbase/private/")"
check "403 page" "Forbidden" "$(title "$root/bob.body")"
check "403 cache-control" "no-cache" "$(head_of bob cache-control)"
check "403 pragma" "no-cache" "$(head_of bob pragma)"
check "403 in fr" 403 "$(get bobfr --cacert "$ca" -u bob:secret -H 'Accept-Language: fr' "$sbase/private/")"
check "403 page in fr" "Interdit" "$(title "$root/bobfr.body")"
check "401 keeps its challenge" 401 "$(get challenge --cacert "$ca" "$sbase/private/")"
check "401 challenge header" 1 "$(grep -ciE '^www-authenticate: Basic' "$root/challenge.head")"
stop

# The login page offers the logins that are on, and only those, in each language: the password
# form (login-form-type pwd), the token form (token) and the certificate link.
offered() {  # body: "pwd token cert", what is left once the page's comments are taken out
  python3 - "$1" <<'PY'
import re, sys
page = re.sub(r"<!--.*?-->", "", open(sys.argv[1], encoding="utf-8").read(), flags=re.S)
print(len(re.findall(r'name="login-form-type" value="pwd"', page)),
      len(re.findall(r'name="login-form-type" value="token"', page)),
      page.count("/qvmscertpromptinit"))
PY
}
cp "$conf" "$root/conf.saved"
# forms-auth token-auth | page title (C) | pwd token cert
while IFS='|' read -r logins want_title want; do
  read -r forms token <<<"$logins"
  sed -i -e "s/^forms-auth *=.*/forms-auth = $forms/" -e "s/^token-auth *=.*/token-auth = $token/" "$conf"
  start
  for lang in C fr; do
    get "logins$lang" "$base/private/" -H "Accept-Language: ${lang/C/en}" >/dev/null
    check "forms $forms, token $token, $lang: offers (pwd token cert)" "$want" "$(offered "$root/logins$lang.body")"
  done
  check "forms $forms, token $token: the page" "$want_title" "$(title "$root/loginsC.body")"
  stop
done <<'CASES'
http none|Login|1 0 0
none http|Token login|0 1 0
http http|Token login|1 1 0
CASES
cp "$root/conf.saved" "$conf"

# The local response redirect, with the user name and the Host passed.
python3 - "$conf" <<'PY'
import sys
p = sys.argv[1]
lines = open(p).read().splitlines()
out, stanza = [], None
for line in lines:
    t = line.strip()
    if t.startswith("[") and t.endswith("]"):
        stanza = t[1:-1]
        out.append(line)
        if stanza == "local-response-redirect":
            out.append("local-response-redirect-uri = /handler")
        if stanza == "local-response-macros":
            out += ["macro = USERNAME", "macro = HTTPHDR{Host}", "macro = ERROR_CODE"]
        continue
    if stanza == "acnt-mgt" and t.startswith("enable-local-response-redirect"):
        line = "enable-local-response-redirect = yes"
    out.append(line)
open(p, "w").write("\n".join(out) + "\n")
PY
start
check "redirect: 302" 302 "$(get lrr --cacert "$ca" -u bob:secret "$sbase/private/")"
location=$(head_of lrr location)
check "redirect: operation and macros" 1 \
  "$(echo "$location" | grep -c "^$sbase/handler?KSX_OP=error&USERNAME=bob&ERROR_CODE=0x38cf0427&HTTPHDR_Host=localhost%3A$https_port$")"
check "error at the target: local 403" 403 \
  "$(get marker --cacert "$ca" -u bob:secret "$sbase/private/?KSX_OP=error")"
check "error at the target: no Location" "" "$(head_of marker location)"
check "forged Host: redirected" 302 "$(get forged -H 'Host: x"><script>' "$base/private/")"
check "forged Host never in the Location" 0 "$(head_of forged location | grep -c 'script\|x"')"
check "forged Host: the web host name" 1 "$(head_of forged location | grep -c '^http://[A-Za-z0-9.-]*/handler?KSX_OP=')"
check "no markup in the page" 0 "$(grep -c '<script>' "$root/forged.body")"
stop

# Macro values in the local code page: with utf8-template-macros-enabled off, a daemon started
# under a Latin-1 locale writes "é" of a header as the byte 0xE9; a CJK character, which
# Latin-1 lacks, stays as it is.
locales=$root/locales
mkdir -p "$locales"
localedef -i en_US -f ISO-8859-1 "$locales/en_US.ISO-8859-1" >"$root/localedef.out" 2>&1 || {
  echo "FAIL cannot generate the locale en_US.ISO-8859-1 (localedef, /usr/share/i18n of the package locales)"
  cat "$root/localedef.out"
  exit 1
}
sed -i -e 's/^utf8-template-macros-enabled *=.*/utf8-template-macros-enabled = no/' \
  -e 's/^enable-local-response-redirect *=.*/enable-local-response-redirect = no/' "$conf"
check "switch off in the configuration" 1 "$(grep -c '^utf8-template-macros-enabled = no$' "$conf")"
sed -i 's:</body>:<p id="local">[%HTTPHDR{X-Latin}%] [%HTTPHDR{X-Cjk}%]</p>\n</body>:' \
  "$srv/lib/html/C/login.html"
LOCPATH=$locales LANG=en_US.ISO-8859-1 LC_ALL= LC_CTYPE= start
get latin1 "$base/private/" -H $'X-Latin: caf\xc3\xa9' -H $'X-Cjk: \xe4\xb8\xad' >/dev/null
check "Latin-1 locale: é as 0xE9, CJK as it is" 1 \
  "$(LC_ALL=C grep -c $'^<p id="local">\\[caf\xe9\\] \\[\xe4\xb8\xad\\]</p>\r\\?$' "$root/latin1.body")"
check "Latin-1 locale: code-set table found" 0 "$(grep -c "nqs_cs_new" "$root/daemon.out")"
stop
cp "$root/login.saved" "$srv/lib/html/C/login.html"

if [ "$failures" -ne 0 ]; then
  sed 's/^/vexgardd: /' "$root/daemon.out" | tail -40
  exit 1
fi
