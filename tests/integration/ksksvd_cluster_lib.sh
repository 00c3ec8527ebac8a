# The frame of the tests of session management servers shared by several instances (source it
# after junction_test_lib.sh, with src, build and work set): one redis-server, ksksvd daemons
# over it on HTTPS, and vexgardd instances whose session cluster names the daemons.
#   ksc_pki                 a test CA, the daemons' key database and the members' one (trusting
#                           the CA), the members' Basic password and its hash for the daemons
#   ksc_redis_start         redis-server on a free loopback port, its data in $work/redis (an
#                           append-only file: a stop and a start keep what it held); the same
#                           port again after a stop. It asks for the password of $work/redis.pw
#                           (owner-only, drawn at the first start), which the daemons read from
#                           that file ([store] password-file): loopback TCP is open to every
#                           local account. REDISCLI_AUTH is exported with it, so that the tests'
#                           redis-cli logs in. $ksc_redis_conf: more lines of its redis.conf
#                           (an ACL user). $redis_pid, $redis_port
#   ksc_redis_stop          SIGTERM (it writes its data), waits for the end
#   ksc_store_relay         the daemons started after it reach Redis through a relay
#                           (tests/fixtures/redis_hang_relay.py) that can make it hang
#   ksc_hang SECONDS TEXT   Redis hangs for SECONDS right after it took the next command a
#                           daemon sends that holds TEXT (in Redis's protocol, \r\n written
#                           so): that command, and then what was sent meanwhile, are carried
#                           out afterwards; ksc_hung STATE waits (60 s at most) until the hang
#                           is "held" (begun) or "done" (its command passed on)
#   ksc_daemon_start NAME   a ksksvd daemon of realm "realm-one" over that Redis, on a free port
#                           chosen at its first start and kept for later ones; its stanza file and
#                           messages in $work/NAME.*; ksk_pid[NAME], ksk_port[NAME]. More
#                           [ksksvd] lines from $ksc_daemon_lines
#   ksc_daemon_conf NAME    only its stanza file $work/NAME.conf; its [store] lines but the
#                           type are $ksc_store when that is set (for ksc_daemon_start too);
#                           ksc_store=memory leaves out [store] (the daemon's own memory)
#   ksc_daemon_kill NAME    kill -9
#   ksc_cluster NAME...     the cluster stanza's member lines naming those daemons, the first
#                           preferred, over HTTPS with the members' key database and Basic user
#   ksc_vexgardd NAME REPLICA DAEMON...   lays out and starts an instance in replica set
#                           "default" (forms logins; alice, bob and carol, bob at most one
#                           session at a time, a login of carol's ending her others); REPLICA
#                           "" leaves the replica name the layout drew for the root, "-" drops
#                           it (the name falls back to azn-server-name, which every root shares,
#                           as in instance files kept from before the layout drew names);
#                           vx_port[NAME], vx_root[NAME], vx_pid[NAME].
#                           The shipped cache size, or [session] max-entries = $ksc_max_entries
#                           when that is set (ksc_max_entries=32 ksc_vexgardd ...); likewise
#                           [session] inactive-timeout = $ksc_inactive_timeout. The cluster's
#                           time-outs are short (timeout 5, response-by 1) unless ksc_shipped=1
#                           leaves the shipped ones (timeout 30, response-by 60)
#   ksc_vexgardd_start NAME starts the instance's vexgardd again (after a kill)
#   on NAME                 the instance that jt_get and jt_login ask
#   ksc_login NAME JAR [USER]   a forms login at the instance (of alice; password "secret"),
#                           its cookies into JAR; the status
#   ksc_cookie JAR          the session cookie that JAR holds
#   ksc_soap DAEMON OP PARAMS [HEADER]   an operation sent to a daemon by curl (HEADER: the
#                           SOAP header's entries, prefix n): the answer and, after a space, the
#                           HTTP status
#   ksc_finish              the instances' and daemons' messages when a check failed, then
#                           jt_finish
#   ksc_cleanup             stops the instances, the daemons and Redis and removes the roots
#                           and $work (both kept with KS_TEST_KEEP set)
#                           (for the test's EXIT trap)
declare -A ksk_pid ksk_port vx_port vx_root vx_pid
roots=()

ksc_cleanup() {
  local n
  jt_cleanup  # the instances first: they leave their replica sets at the daemons
  for n in "${!ksk_pid[@]}"; do peer_stop "${ksk_pid[$n]}"; done
  [ -z "${redis_pid:-}" ] || peer_stop "$redis_pid"
  for n in "${roots[@]}"; do [ -n "${KS_TEST_KEEP:-}" ] || rm -rf "$n"; done
  [ -n "${KS_TEST_KEEP:-}" ] || rm -rf "$work"
}

ksc_pki() {
  local pki=$work/pki
  mkdir -p "$pki"
  (umask 077 && openssl rand -hex 32 >"$pki/stash.key")
  peer_cert "$pki" ksksvd 127.0.0.1 IP:127.0.0.1 serverAuth "$pki"
  peer_keydb "$pki" ksksvd server "$pki/ca.pem" "$pki/stash.key"
  peer_cert "$pki" member member "" clientAuth "$pki"
  peer_keydb "$pki" member member "$pki/ca.pem" "$pki/stash.key"
  member_pw=$(openssl rand -hex 12)
  member_hash=$(printf '%s\n' "$member_pw" | "$build/programs/ksksvd/ksksvd" -hash-password)
  # Credentials travel to the server as PACs, under one key file of the replica set.
  printf '[pac-keys]\nk1 = %s\n' "$(openssl rand -hex 32)" >"$work/pac.keys"
  export KS_KSAUTHZN_PAC_KEY_FILE=$work/pac.keys
}

ksc_redis_start() {
  mkdir -p "$work/redis"
  redis_port=${redis_port:-$(peer_free_port)}
  [ -s "$work/redis.pw" ] || (umask 077 && openssl rand -hex 24 >"$work/redis.pw")
  REDISCLI_AUTH=$(cat "$work/redis.pw")
  export REDISCLI_AUTH
  # The password in a file of the test's own, never on a command line.
  (umask 077 && printf '%s\n' "bind 127.0.0.1" "port $redis_port" "dir $work/redis" \
    "appendonly yes" "appendfsync always" 'save ""' "daemonize no" \
    "logfile $work/redis/redis.log" "requirepass $REDISCLI_AUTH" ${ksc_redis_conf:+"$ksc_redis_conf"} \
    >"$work/redis/redis.conf")
  redis-server "$work/redis/redis.conf" &
  redis_pid=$!
  local _
  for _ in $(seq 200); do
    [ "$(redis-cli -p "$redis_port" ping 2>/dev/null)" = PONG ] && return 0
    kill -0 "$redis_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "FAIL redis-server does not start"
  cat "$work/redis/redis.log"
  exit 1
}

ksc_redis_stop() {
  kill -TERM "$redis_pid"
  wait "$redis_pid" 2>/dev/null
  redis_pid=
}

ksc_store_relay() {
  "$src/tests/fixtures/redis_hang_relay.py" "$work/relay.port" "$redis_port" "$work/relay.hold" &
  jt_peer $!
  local _
  for _ in $(seq 100); do [ -s "$work/relay.port" ] && break; sleep 0.05; done
  ksc_store_port=$(cat "$work/relay.port")
}

ksc_hang() {
  rm -f "$work/relay.hold.done"
  echo "$1 $2" >"$work/relay.hold"
}

ksc_hung() {  # held|done
  local _
  for _ in $(seq 600); do
    [ -e "$work/relay.hold.done" ] && return 0
    [ "$1" = held ] && [ -e "$work/relay.hold.held" ] && return 0
    sleep 0.1
  done
  return 1
}

ksc_daemon_conf() {
  local name=$1
  ksk_port[$name]=${ksk_port[$name]:-$(peer_free_port)}
  cat >"$work/$name.conf" <<CONF
[ksksvd]
listen = 127.0.0.1:${ksk_port[$name]}
pid-file = $work/$name.pid
ssl-keyfile = $work/pki/ksksvd.kdb
ssl-keyfile-stash = $work/pki/ksksvd.sth
ssl-keyfile-label = server
ssl-client-cert = no
basic-auth-user = member
basic-auth-passwd-hash = $member_hash
realm = realm-one
${ksc_daemon_lines:-}
[store]
type = redis
${ksc_store:-address = 127.0.0.1:${ksc_store_port:-$redis_port}
password-file = $work/redis.pw}
CONF
  [ "${ksc_store:-redis}" != memory ] || sed -i '/^\[store\]/,$d' "$work/$name.conf"
}

ksc_daemon_start() {
  local name=$1
  ksc_daemon_conf "$name"
  "$build/programs/ksksvd/ksksvd" -config "$work/$name.conf" -foreground >>"$work/$name.log" 2>&1 &
  ksk_pid[$name]=$!
  peer_wait_port "${ksk_pid[$name]}" "${ksk_port[$name]}" ||
    { echo "FAIL ksksvd $name does not start"; cat "$work/$name.log"; exit 1; }
}

ksc_daemon_kill() {
  kill -KILL "${ksk_pid[$1]}"
  wait "${ksk_pid[$1]}" 2>/dev/null
}

ksc_cluster() {
  local priority=9 n
  for n in "$@"; do
    echo "server = $priority,https://127.0.0.1:${ksk_port[$n]}/DSess/services/DSess"
    priority=$((priority - 1))
  done
  printf '%s\n' "ssl-keyfile = $work/pki/member.kdb" "ssl-keyfile-stash = $work/pki/member.sth" \
    "basic-auth-user = member" "basic-auth-passwd = $member_pw"
}

ksc_vexgardd() {
  local name=$1 replica=$2
  shift 2
  # The members' key database of $work is written as root for a daemon that stays root.
  KS_UNIX_USER=root jt_init "ksksvd_cluster_$name"
  roots+=("$root")
  jt_conf session dsess-enabled yes
  jt_conf session enforce-max-sessions-policy yes
  [ -z "${ksc_max_entries:-}" ] || jt_conf session max-entries "$ksc_max_entries"
  [ -z "${ksc_inactive_timeout:-}" ] || jt_conf session inactive-timeout "$ksc_inactive_timeout"
  if [ "$replica" = - ]; then
    sed -i '/^dsess-replica-name *=/d' "$conf"
  elif [ -n "$replica" ]; then
    jt_conf dsess dsess-replica-name "$replica"
  fi
  jt_conf dsess dsess-sess-id-pool-size 4
  jt_conf dsess dsess-cluster-name c1
  if [ -n "${ksc_shipped:-}" ]; then
    printf '\n[dsess-cluster:c1]\n%s\n' "$(ksc_cluster "$@")" >>"$conf"
  else
    jt_conf dsess-cluster timeout 5
    printf '\n[dsess-cluster:c1]\n%s\nresponse-by = 1\n' "$(ksc_cluster "$@")" >>"$conf"
  fi
  sed -i 's/^\[user:bob\]/&\nmax-concurrent-web-sessions = 1/' "$root/etc/ks-registry.conf"
  # carol (password "secret" as well): a new login of hers ends her others.
  sed -n '/^\[user:bob\]/,/^password/p' "$root/etc/ks-registry.conf" |
    sed 's/bob/carol/; s/666666666666/777777777777/; s/^max-concurrent.*/max-concurrent-web-sessions = displace/' \
      >>"$root/etc/ks-registry.conf"
  vx_port[$name]=$port vx_root[$name]=$root
  ksc_vexgardd_start "$name"
}

ksc_vexgardd_start() {
  on "$1"
  conf=$root/etc/vexgardd-default.conf
  jt_start
  vx_pid[$1]=$daemon
  peers+=("$daemon")
  daemon=
}

on() { port=${vx_port[$1]} root=${vx_root[$1]}; }

ksc_soap() {  # daemon operation parameters [header]
  local header=
  [ -z "${4:-}" ] || header="<e:Header xmlns:n=\"urn:kelvani:vr:dsess\">$4</e:Header>"
  printf '<?xml version="1.0"?><e:Envelope xmlns:e="http://schemas.xmlsoap.org/soap/envelope/">%s<e:Body><n:%s xmlns:n="urn:kelvani:vr:dsess">%s</n:%s></e:Body></e:Envelope>' \
    "$header" "$2" "$3" "$2" >"$work/soap.body"
  curl -s --max-time 30 -w ' %{http_code}' --cacert "$work/pki/ca.pem" -u "member:$member_pw" \
    -H "SOAPAction: $2" --data-binary "@$work/soap.body" \
    "https://127.0.0.1:${ksk_port[$1]}/DSess/services/DSess"
}

ksc_finish() {
  local n
  if [ "$failures" -ne 0 ]; then
    for n in "${!vx_root[@]}"; do echo "--- vexgardd $n"; tail -20 "${vx_root[$n]}/vexgardd.out"; done
    for n in "${!ksk_pid[@]}"; do echo "--- ksksvd $n"; tail -20 "$work/$n.log"; done
  fi
  jt_finish
}

ksc_login() {
  curl -s -o /dev/null -w '%{http_code}' -c "$2" --max-time 60 \
    -d "username=${3:-alice}&password=secret&login-form-type=pwd" \
    "http://127.0.0.1:${vx_port[$1]}/qvmslogin.form"
}

ksc_cookie() { sed -n 's/.*\tKS-SESSION-ID\t//p' "$1" | tail -1; }
