#!/usr/bin/env bash
# server sync of a 10 MB configuration file between two vexgardd of one server registry, beside
# curl fetching the same file from nginx, in one run. A carries the file ([cfg-db-cmd:files]);
# B runs "server sync A" through ksadmin, once with the default file cat segment (1024 bytes)
# and once with A's [server] max-file-cat-command-length 65536. The rounds alternate (curl,
# sync) and the figures are medians. Prints both syncs' times over curl's (goal with 64 KB
# segments: at most 10).
#   KS_BENCH_DIR       build directory (default: build)
#   KS_BENCH_ROUNDS    rounds per measurement (default 3)
#   KS_BENCH_KEEP      set: keep the scratch directory
set -uo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${KS_BENCH_DIR:-$src/build}
case $build in /*) ;; *) build=$src/$build ;; esac
rounds=${KS_BENCH_ROUNDS:-3}
. "$src/bench/bench_build.sh"
bench_build "$build" "${bench_layout_targets[@]}" ksadmin || exit 1
. "$src/scripts/junction_peers.sh"
bench_work vexgardd_sync_bench
export KS_KSADMINAPI_SERVER_DIR=$work/servers
umask 077
printf 'secret\n' >"$work/pw"
head -c $((10 * 1024 * 1024)) /dev/urandom >"$work/big.dat"

back=$(peer_free_port)
peer_nginx_conf "$work/back" "$back" workers=2 log=off file="$work/big.dat"
peer_nginx_start "$work/back"
pids+=("$PEER_PID")
peer_wait_port "$PEER_PID" "$back" || { cat "$work/back/start.err"; exit 1; }

set_conf() {  # conf stanza key value
  python3 - "$@" <<'PY'
import sys
path, stanza, key, value = sys.argv[1:5]
lines = open(path).read().splitlines()
out, current, done = [], None, False
for line in lines:
    t = line.strip()
    if t.startswith("[") and t.endswith("]"):
        if current == stanza and not done:
            out.append(f"{key} = {value}")
            done = True
        current = t[1:-1]
    elif current == stanza and not done and t.lstrip("#").split("=", 1)[0].strip() == key:
        out.append(f"{key} = {value}")
        done = True
        continue
    out.append(line)
if not done:
    if current != stanza:
        out.append(f"[{stanza}]")
    out.append(f"{key} = {value}")
open(path, "w").write("\n".join(out) + "\n")
PY
}
# (server sync logs in at every segment: a hash at the layout's 100000 iterations would measure
# the hash)
hash=$(quick_password_hash secret)
declare -A confs roots ports
server() {  # label server-name
  local r=$work/$1 p
  p=$(peer_free_port)
  "$src/scripts/vexgard_layout.sh" "$r" "$p" 0 "$build" >/dev/null
  registry_password "$r/etc/ks-registry.conf" sec_master "$hash"
  local c=$r/etc/vexgardd-default.conf
  set_conf "$c" aznapi-configuration azn-server-name "$2"
  set_conf "$c" aznapi-configuration ks-user-name sec_master
  set_conf "$c" ldap bind-pwd secret
  set_conf "$c" server cfgdb-archive no
  set_conf "$c" cfg-db-cmd:files file lib/big.dat
  sed -i 's/^requests = yes/requests = no/' "$c"
  confs[$1]=$c roots[$1]=$r ports[$1]=$p
}
start() {  # label
  KS_INSTALL_ROOT=${roots[$1]} "${roots[$1]}/bin/vexgardd" -config "${confs[$1]}" -foreground \
    >>"$work/$1.out" 2>&1 &
  local pid=$!
  pids+=("$pid")
  eval "pid_$1=$pid"
  peer_wait_port "$pid" "${ports[$1]}" || { tail -30 "$work/$1.out"; exit 1; }
}
stop() {  # label
  local var=pid_$1
  peer_stop "${!var}"
}
server A a-vexgardd-host
server B b-vexgardd-host
cp "$work/big.dat" "${roots[A]}/www-default/lib/big.dat"
start A
start B

now() { date +%s.%N; }
sync_time() {
  local t0 t1
  t0=$(now)
  KS_INSTALL_ROOT=${roots[B]} "$build/programs/ksadmin/ksadmin" -u sec_master -P "$work/pw" \
    server task b-vexgardd-host "server sync a-vexgardd-host" >"$work/sync.out" 2>&1 ||
    { echo "server sync failed:"; cat "$work/sync.out"; exit 1; }
  t1=$(now)
  cmp -s "$work/big.dat" "${roots[B]}/www-default/lib/big.dat" ||
    { echo "the file did not arrive whole"; exit 1; }
  rm -f "${roots[B]}/www-default/lib/big.dat"
  echo "$t1 - $t0" | bc
}
curl_time() {
  curl -sf -o "$work/curl.dat" -w '%{time_total}\n' "http://127.0.0.1:$back/files/big.dat" ||
    { echo "curl does not get the file"; exit 1; }
}
median() { sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

measure() {  # prints "curl-median sync-median"
  local c=() s=() i
  for i in $(seq "$rounds"); do
    c+=("$(curl_time)")
    s+=("$(sync_time)")
  done
  echo "$(printf '%s\n' "${c[@]}" | median) $(printf '%s\n' "${s[@]}" | median)"
}
read -r c1 s1 <<<"$(measure)"
stop A
set_conf "${confs[A]}" server max-file-cat-command-length 65536
start A
read -r c2 s2 <<<"$(measure)"
python3 - "$c1" "$s1" "$c2" "$s2" <<'PY'
import sys
c1, s1, c2, s2 = map(float, sys.argv[1:])
print(f"curl from nginx: {c1:.3f} s and {c2:.3f} s")
print(f"server sync, 1024-byte segments:  {s1:.3f} s, ratio to curl {s1 / c1:.1f}")
print(f"server sync, 65536-byte segments: {s2:.3f} s, ratio to curl {s2 / c2:.1f} (goal: at most 10)")
PY
