#!/usr/bin/env bash
# Memory of vexgardd under logins that never log out, against what its shipped session maximum
# allows, in one run. Both daemons run on the shipped defaults (the layout's instance file, its
# [session] max-entries M and inactive-timeout as they ship), with one change: the request log
# is off, so that millions of requests do not fill the disk.
#   peer:  a daemon under 8 clients (wrk -t2 -c8, keep-alive) that log in and log out again at
#          once: the daemon's working set under this load, with no session held;
#   ours:  a second daemon: first M logins on one connection (the cache just full: the RSS they
#          add gives the cost of one session), then 8 clients logging in without a cookie and
#          never logging out (each answer a new session) for the soak's time.
# The RSS is sampled every second. Prints the RSS of both, the cost of one session, the memory
# the maximum allows (the peer's RSS plus M sessions), ours at the end of the soak and its
# highest, the ratio of the end to the allowance (goal: at most 1), the growth over the
# soak's second half, and what the soak's logins would hold without a maximum.
# A daemon past 2 GB is stopped: the cache is then not bounded.
#   KS_BENCH_DIR       build directory (default: build)
#   KS_BENCH_DURATION  seconds of the soak (default 180: 8 clients for 3 minutes, or
#                      KS_BENCH_SECONDS)
#   KS_BENCH_SMOKE     set: a smoke run (a 2 s soak, 1 s for the peer)
#   KS_BENCH_DSESS     set: both daemons keep their sessions in the session management server
#                      (ksksvd of scripts/ksksvd_start.sh, bench/dsess_conf.sh), the cache
#                      holding copies
#   KS_BENCH_MAX_ENTRIES  [session] max-entries in place of the shipped one (the logins that
#                      fill the cache, and so the cost of one session, are that many)
#   KS_BENCH_KEEP      set: keep the scratch directory
set -uo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${KS_BENCH_DIR:-$src/build}
case $build in /*) ;; *) build=$src/$build ;; esac
duration=${KS_BENCH_DURATION:-${KS_BENCH_SECONDS:-180}}
peer_duration=$((duration / 3 > 10 ? duration / 3 : duration))
if [ -n "${KS_BENCH_SMOKE:-}" ]; then duration=2 peer_duration=1; fi
limit_kb=$((2 * 1024 * 1024))
. "$src/bench/bench_build.sh"
bench_build "$build" "${bench_layout_targets[@]}" ${KS_BENCH_DSESS:+ksksvd} || exit 1
for tool in wrk python3 curl; do
  command -v "$tool" >/dev/null || { echo "vexgardd_session_soak: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done
. "$src/scripts/junction_peers.sh"
bench_work vexgardd_soak

# The login, and the login followed by the logout of the session it made.
cat >"$work/login.lua" <<'LUA'
local login
function init(args)
  login = wrk.format("POST", "/qvmslogin.form",
    {["Content-Type"] = "application/x-www-form-urlencoded"},
    "username=alice&password=secret&login-form-type=pwd")
end
function request() return login end
LUA
cat >"$work/logout.lua" <<'LUA'
local login
local made = {}
function init(args)
  login = wrk.format("POST", "/qvmslogin.form",
    {["Content-Type"] = "application/x-www-form-urlencoded"},
    "username=alice&password=secret&login-form-type=pwd")
end
function request()
  local id = table.remove(made)
  if id then
    return wrk.format("GET", "/qvmslogout", {["Cookie"] = "KS-SESSION-ID=" .. id})
  end
  return login
end
function response(status, headers, body)
  for name, value in pairs(headers) do
    if name:lower() == "set-cookie" then
      local id = value:match("KS%-SESSION%-ID=([^;]*)")
      if id and id ~= "" then table.insert(made, id) end
    end
  end
end
LUA

# One layout serves both daemons, one after the other.
r=$work/root
port=$(peer_free_port)
KS_DEMO_USERS=yes "$src/scripts/vexgard_layout.sh" "$r" "$port" 0 "$build" >/dev/null
# Millions of logins of alice: a hash of hers at 1,000 iterations keeps the soak about the
# sessions, not the layout's 100000 iterations of her password.
sed -i "/^\[user:alice\]/,/^\[/s|^password = .*|password = $(quick_password_hash secret)|" \
  "$r/etc/ks-registry.conf"
conf=$r/etc/vexgardd-default.conf
sed -i 's/^requests = yes/requests = no/' "$conf"
if [ -n "${KS_BENCH_MAX_ENTRIES:-}" ]; then
  sed -i "/^\[session\]/,/^\[/s/^max-entries = .*/max-entries = $KS_BENCH_MAX_ENTRIES/" "$conf"
fi
if [ -n "${KS_BENCH_DSESS:-}" ]; then
  . "$src/bench/dsess_conf.sh"
  start_ksksvd "$work" || exit 1
  pids+=("$KSKSVD_PID")
  write_dsess_conf "$conf" soak || exit 1
fi
# daemon NAME: starts vexgardd on the layout; $pid.
daemon() {
  KS_INSTALL_ROOT=$r "$r/bin/vexgardd" -config "$conf" -foreground >"$r/$1.out" 2>&1 &
  pid=$!
  pids+=("$pid")
  peer_wait_port "$pid" "$port" || { tail -30 "$r/$1.out"; exit 1; }
}
rss() { ps -o rss= -p "$1" | tr -d ' '; }
value() { sed -n "/^\[$1\]/,/^\[/s/^$2 = //p" "$conf" | head -1; }
# soak PID PORT SCRIPT SECONDS: wrk's request count; the RSS samples in $work/samples.
soak() {
  local wrk_pid
  wrk -t2 -c8 -d"$4s" -s "$3" "http://127.0.0.1:$2" >"$work/wrk.out" 2>&1 &
  wrk_pid=$!
  : >"$work/samples"
  while kill -0 "$wrk_pid" 2>/dev/null; do
    local kb
    kb=$(rss "$1")
    echo "$kb" >>"$work/samples"
    if [ "${kb:-0}" -gt "$limit_kb" ]; then
      echo "vexgardd passed $((limit_kb / 1024)) MB: stopped" >&2
      kill "$wrk_pid" 2>/dev/null
      break
    fi
    sleep 1
  done
  wait "$wrk_pid" 2>/dev/null
  grep -q 'Non-2xx' "$work/wrk.out" && { echo "failed logins:" >&2; cat "$work/wrk.out" >&2; }
  awk '/requests in/ { print $1 }' "$work/wrk.out"
}

daemon peer
peer_pid=$pid
peer_idle=$(rss "$peer_pid")
peer_requests=$(soak "$peer_pid" "$port" "$work/logout.lua" "$peer_duration")
peer_kb=$(rss "$peer_pid")
peer_stop "$peer_pid"

daemon ours
max=$(value session max-entries)
idle_timeout=$(value session inactive-timeout)
[ "${max:-0}" -gt 0 ] 2>/dev/null || { echo "the shipped [session] max-entries is ${max:-unset}: the cache is unbounded" >&2; max=0; }
ours_idle=$(rss "$pid")
fill=$((max > 0 ? max : 4096))
python3 - "$port" "$fill" <<'PY' || exit 1
import http.client, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
body = "username=alice&password=secret&login-form-type=pwd"
for _ in range(n):
    c.request("POST", "/qvmslogin.form", body, {"Content-Type": "application/x-www-form-urlencoded"})
    r = c.getresponse()
    r.read()
    if r.status != 200 or "KS-SESSION-ID=" not in (r.getheader("Set-Cookie") or ""):
        sys.exit("a login failed: %d" % r.status)
PY
full_kb=$(rss "$pid")
logins=$(soak "$pid" "$port" "$work/login.lua" "$duration")
end_kb=$(rss "$pid")

python3 - "$max" "$idle_timeout" "$fill" "$peer_idle" "$peer_kb" "$peer_requests" \
  "$ours_idle" "$full_kb" "$end_kb" "${logins:-0}" "$duration" "$work/samples" \
  "${KS_BENCH_DSESS:-}" <<'PY'
import sys
(m, idle, fill, peer_idle, peer_kb, peer_req, ours_idle, full_kb, end_kb, logins,
 secs) = map(int, sys.argv[1:12])
samples = [int(x) for x in open(sys.argv[12]).read().split() if x.strip()]
dsess = sys.argv[13] != ""
mb = lambda kb: kb / 1024
per_kb = (full_kb - ours_idle) / fill
allowed = peer_kb + m * per_kb
peak = max(samples + [end_kb])
half = samples[len(samples) // 2] if samples else end_kb
print(f"[session] max-entries {m}, inactive-timeout {idle} s; 8 clients, {secs} s soak"
      + ("; distributed sessions" if dsess else ""))
print(f"peer (every login logged out at once): {peer_req} requests, RSS {mb(peer_idle):.1f} MB "
      f"idle, {mb(peer_kb):.1f} MB at the end")
print(f"ours: RSS {mb(ours_idle):.1f} MB idle, {mb(full_kb):.1f} MB after {fill} logins "
      f"(the cache full): {per_kb:.1f} KB a session")
print(f"ours: {logins} logins without logout ({logins / max(secs, 1):.0f}/s); RSS at the end "
      f"{mb(end_kb):.1f} MB, highest {mb(peak):.1f} MB, at half time {mb(half):.1f} MB")
print(f"allowed by the maximum: {mb(allowed):.1f} MB (the peer's {mb(peer_kb):.1f} MB + {m} "
      f"sessions of {per_kb:.1f} KB)")
print(f"ratio of the end to the allowance: {end_kb / allowed:.3f} (goal: at most 1)" if m else
      "no maximum: nothing is allowed")
print(f"growth over the second half of the soak: {(end_kb - half) / half * 100:+.1f}%")
print(f"without a maximum its {fill + logins} sessions would hold about "
      f"{mb(ours_idle + (fill + logins) * per_kb):.0f} MB")
PY
