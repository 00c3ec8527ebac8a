#!/usr/bin/env bash
# The session cache's bounds as a new installation gets them: the instance file laid out from
# the shipped defaults limits the cache and ends idle sessions. Logins that never log out
# (each a new session) past the maximum displace the least recently used sessions, and only
# once the cache is full: the count stays at the maximum and exactly the oldest logins go,
# with a maximum of 32 (one lock group) as with the shipped maximum (its sessions spread over
# many lock groups, which displace only when the whole cache is full).
#   session_bounds_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/integration/junction_test_lib.sh"

value() { sed -n "/^\[$1\]/,/^\[/s/^$2 = //p" "$conf" | head -1; }

# logins N OUT: N forms logins of alice on one kept-alive connection (a new session each),
# their cookies into OUT in order; then her private page with each cookie, oldest first.
logins() { jt_logins "$1" "$2" /private/page-1k.html; }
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
  check "the shipped maximum $shipped_max: as many sessions live" "$shipped_max" \
    "$(count_of '1 KB page' "$root/titles")"
  check "the shipped maximum: the oldest $((n - shipped_max)) are displaced" "$((n - shipped_max))" \
    "$(head -$((n - shipped_max)) "$root/titles" | grep -cx Login)"
  check "the shipped maximum: the newest $shipped_max serve alice" "$shipped_max" \
    "$(tail -"$shipped_max" "$root/titles" | grep -cx '1 KB page')"
  jt_stop
fi
jt_finish
