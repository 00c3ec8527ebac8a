# The frame of the distributed-session tests of the plug-in (source it after setting src, build
# and tmp, with the arrays pids and channels declared): the session management server (ksksvd
# on a test Redis behind the fault-injecting relay, tests/fixtures/dsess_server.sh) and
# kswebgtw instances keeping their sessions there.
#   dsess_start               starts the server ($peer_port: the port its clients name)
#   dsess_server COMMAND...   a command to the server (tests/fixtures/dsess_server_run.cpp)
#   calls OPERATION           the server's count of one operation
#   dsess_keys                the replica set's sealing key $tmp/seal.key and the PAC key file
#                             (exported as KS_KSAUTHZN_PAC_KEY_FILE)
#   dsess_instance NAME REPLICA-NAME   lays out, configures and starts one instance of replica
#                             set rs1 (bob limited to one session, carol's displaceable); sets
#                             ports[NAME]; its messages in $tmp/NAME/log/kswebgtw.out; it runs
#                             without the variables DSESS_INSTANCE_UNSET names, after the
#                             function DSESS_INSTANCE_CONF names (if set) edited its
#                             kswebgtw.conf (its one argument)
#   ask NAME PATH [curl options...]   the status of a request at an instance (Host $vhost or
#                             www.example); head and body in $tmp/head, $tmp/body
#   set_cookie                the KS-DSESS value the last answer set
#   dsess_instances_stop      stops the processes of pids and removes the channels' shared memory
declare -A ports
. "$src/tests/fixtures/dsess_server.sh"

dsess_start() {
  dsess_server_start "$tmp/dsess" "$build" || { echo "the session server did not start"; exit 1; }
  peer_port=$dsess_port
}
calls() { dsess_server calls "$1"; }
ask() {  # instance path [curl options...]: the status; head and body in $tmp/head, $tmp/body
  local port=${ports[$1]} path=$2; shift 2
  curl -s --max-time 15 -D "$tmp/head" -o "$tmp/body" -w '%{http_code}' -H "Host: ${vhost:-www.example}" "$@" \
    "http://127.0.0.1:$port$path"
}
set_cookie() { sed -n 's/^Set-Cookie: KS-DSESS=\([^;]*\).*/\1/Ip' "$tmp/head" | tr -d '\r' | head -1; }
dsess_instances_stop() {
  local p c
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  for c in "${channels[@]}"; do rm -f /dev/shm/ksgtw.*":$c:"*; done
}

. "$src/scripts/dsess_plugin_conf.sh"

dsess_keys() {
  # The replica set's key for secrets leaving the server, owner-only, shared by its members.
  head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$tmp/seal.key"
  chmod 600 "$tmp/seal.key"
  # Credentials travel to the server as PACs, under one key file of the replica set.
  printf '[pac-keys]\nk1 = %s\n' "$(openssl rand -hex 32)" >"$tmp/pac.keys"
  export KS_KSAUTHZN_PAC_KEY_FILE=$tmp/pac.keys
}

dsess_instance() {  # name replica-name
  local name=$1 replica=$2
  local root=$tmp/$name channel=kswdsess.$name.$$
  channels+=("$channel")
  "$src/scripts/demo-plugin-layout.sh" "$root" "$build" "$channel"
  local conf=$root/etc/kswebgtw.conf
  dsess_plugin_conf "$conf" "$build" "$replica" "$tmp/seal.key" "$peer_port" \
    "dsess-displacement-form = dsess-displacement.html
dsess-displacement-uri = /dsess-displace.form
"
  [ -z "${DSESS_INSTANCE_CONF:-}" ] || "$DSESS_INSTANCE_CONF" "$conf"
  # bob may have one session at a time; carol's older session may be displaced.
  local hash
  hash=$(sed -n 's/^password = //p' "$root/etc/registry.conf" | head -1)
  sed -i 's/^\[user:bob\]/&\nmax-concurrent-web-sessions = 1/' "$root/etc/registry.conf"
  printf '\n[user:carol]\ndn = cn=carol,o=example\nuuid = 11111111-2222-4333-8444-777777777779\npassword = %s\nmax-concurrent-web-sessions = displace\n' \
    "$hash" >>"$root/etc/registry.conf"
  (
    . "$root/env.sh"
    [ -z "${DSESS_INSTANCE_UNSET:-}" ] || unset $DSESS_INSTANCE_UNSET
    "$build/programs/kswebgtw/kswebgtw" -foreground >"$root/log/kswebgtw.out" 2>&1 &
    echo $! >"$root/server.pid"
    for _ in $(seq 100); do grep -q "serving on $channel" "$root/log/kswebgtw.out" && break; sleep 0.1; done
    "$build/programs/iis-standin/iis-standin" "$root/etc/sites.xml" >"$root/port" &
    echo $! >"$root/host.pid"
  )
  pids+=("$(cat "$root/host.pid")" "$(cat "$root/server.pid")")
  grep -q "serving on $channel" "$root/log/kswebgtw.out" ||
    { echo "kswebgtw $name did not start"; cat "$root/log/kswebgtw.out"; exit 1; }
  for _ in $(seq 50); do [ -s "$root/port" ] && break; sleep 0.1; done
  ports[$name]=$(awk '{print $2}' "$root/port")
}
