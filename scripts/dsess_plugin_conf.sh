# Sourced: turns a plug-in root's kswebgtw.conf to distributed sessions in the session
# management server.
#   dsess_plugin_conf <kswebgtw.conf> <build dir> <replica name> <secret key file> <server port> [<extra [dsess] lines>]
# The replica set's key for secrets leaving the server (owner-only) is written to the key
# file when it does not exist yet; the members of one replica set share it. DSESS_CLUSTER_LINES,
# when set, are the cluster's member and TLS lines in place of the one plain member at the port.
dsess_plugin_conf() {
  local conf=$1 build=$2 replica=$3 key=$4 peer_port=$5 extra=${6:-}
  [ -s "$key" ] || {
    (umask 077 && head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$key")
  }
  sed -i -e 's/^session = ba/session = dsess/' \
    -e 's/^\[modules\]/&\ndsess = ksgtw-dsess-module/' \
    -e 's/^\[ksweb-plugins\]/&\nweb-server = iis/' \
    -e "s|^path = .*|&,$build/webplugin/proxy/module/modules/dsess|" "$conf"
  cat >>"$conf" <<CONF

[dsess]
dsess-replica-set = rs1
dsess-replica-name = $replica
dsess-propagate-unauth = false
http-cookie-name = KS-DSESS
https-cookie-name = KS-DSESS
use-same-cookie = yes
dsess-secret-key-file = $key
dsess-cluster-name = c1
dsess-sess-id-pool-size = 4
${extra}
[dsess-cluster]
timeout = 5

[dsess-cluster:c1]
${DSESS_CLUSTER_LINES:-server = 9,http://127.0.0.1:$peer_port/DSess/services/DSess}
response-by = 1
CONF
}
