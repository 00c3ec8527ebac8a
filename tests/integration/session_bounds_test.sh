#!/usr/bin/env bash
# The session cache's bounds as a new installation gets them: the instance file laid out from
# the shipped defaults limits the cache and ends idle sessions. Logins that never log out
# (each a new session) past the maximum displace the least recently used sessions and keep
# the count at the maximum: with a maximum of 32 (one lock group) exactly the oldest logins
# go; with the shipped maximum (lock groups of 32, each displacing its own least recently used)
# no more sessions than the maximum live, and the newest 32 logins all do.
#   session_bounds_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/integration/junction_test_lib.sh"

value() { sed -n "/^\[$1\]/,/^\[/s/^$2 = //p" "$conf" | head -1; }

# logins N FIRST-OUT: N forms logins of alice on one kept-alive connection, without a cookie
# (a new session each), their session cookies into FIRST-OUT in order; then each cookie asks
# for her private page, oldest first, and the page's title is printed per line.
logins() {
  python3 - "$port" "$1" "$2" <<'PY'
import http.client, re, sys
port, n, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
body = "username=alice&password=secret&login-form-type=pwd"
heads = {"Content-Type": "application/x-www-form-urlencoded"}
cookies = []
for _ in range(n):
    c.request("POST", "/qvmslogin.form", body, heads)
    r = c.getresponse()
    r.read()
    m = re.search(r"KS-SESSION-ID=([^;]+)", r.getheader("Set-Cookie") or "")
    cookies.append(m.group(1) if m and r.status == 200 else "")
open(out, "w").write("\n".join(cookies) + "\n")
for k in cookies:
    c.request("GET", "/private/page-1k.html", headers={"Cookie": "KS-SESSION-ID=" + k})
    r = c.getresponse()
    m = re.search(rb"<title>([^<]*)</title>", r.read())
    print(m.group(1).decode() if m else "?")
PY
}
count_of() { grep -cx "$1" "$2"; }

jt_init vexgard_session_bounds
# Thousands of logins of alice: a hash of hers at 1,000 iterations keeps them to seconds (the
# layout's 100000 would take minutes).
sed -i "/^\[user:alice\]/,/^\[/s|^password = .*|password = $(quick_password_hash secret)|" \
  "$root/etc/ks-registry.conf"
shipped_max=$(value session max-entries)
shipped_idle=$(value session inactive-timeout)
check "the shipped [session] max-entries bounds the cache" yes \
  "$([ "${shipped_max:-0}" -gt 0 ] 2>/dev/null && echo yes || echo "no ($shipped_max)")"
check "the shipped [session] inactive-timeout ends idle sessions" yes \
  "$([ "${shipped_idle:-0}" -gt 0 ] 2>/dev/null && echo yes || echo "no ($shipped_idle)")"

# One lock group of 32: 40 logins, the oldest 8 displaced.
saved=$(cat "$conf")
jt_conf session max-entries 32
jt_start
logins 40 "$root/cookies" >"$root/titles"
check "40 logins, each a session" 40 "$(grep -c . "$root/cookies")"
check "maximum 32: the oldest 8 are displaced" "$(printf 'Login\n%.0s' $(seq 8))" \
  "$(head -8 "$root/titles")"
check "maximum 32: the newest 32 serve alice" 32 "$(tail -32 "$root/titles" | grep -cx '1 KB page')"
jt_stop

# The shipped maximum, the logins spread over its lock groups.
printf '%s\n' "$saved" >"$conf"
if [ "${shipped_max:-0}" -gt 0 ] 2>/dev/null; then
  jt_start
  n=$((shipped_max + shipped_max / 4))
  logins "$n" "$root/cookies" >"$root/titles"
  check "$n logins, each a session" "$n" "$(grep -c . "$root/cookies")"
  live=$(count_of '1 KB page' "$root/titles")
  check "the shipped maximum $shipped_max: no more sessions live" yes \
    "$([ "$live" -le "$shipped_max" ] && [ "$live" -gt $((shipped_max / 2)) ] && echo yes || echo "no ($live)")"
  check "the shipped maximum: the displaced ones get the login page" "$((n - live))" \
    "$(count_of Login "$root/titles")"
  check "the shipped maximum: the newest 32 serve alice" 32 \
    "$(tail -32 "$root/titles" | grep -cx '1 KB page')"
  jt_stop
fi
jt_finish
