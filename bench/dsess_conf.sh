# Sourced by vexgardd_wrk.sh and vexgardd_icount.sh (with $src the source tree): the
# distributed-session mode's peer and daemon configuration.
# start_dsess_peer DIR starts the session management server's test peer
# (tests/dsess_peer/dsess_peer.py) on a free port, with the signing key and the PAC key file
# the daemons need exported; sets DSESS_PEER_PID and DSESS_PEER_PORT.
# write_dsess_conf CONF REPLICA-NAME turns on distributed sessions in CONF (in place): the
# replica set of the peer's cluster, joined under REPLICA-NAME.
start_dsess_peer() {
  export DSESS_PEER_KEY=c2lnbmluZy1rZXktb2YtdGhlLXBlZXI=
  printf '[pac-keys]\nk1 = %s\n' "$(openssl rand -hex 32)" >"$1/pac.keys"
  export KS_KSAUTHZN_PAC_KEY_FILE=$1/pac.keys
  python3 "$src/tests/dsess_peer/dsess_peer.py" --port 0 --port-file "$1/dpeer.port" \
    >"$1/dpeer.out" 2>&1 &
  DSESS_PEER_PID=$!
  for _ in $(seq 100); do [ -s "$1/dpeer.port" ] && break; sleep 0.1; done
  [ -s "$1/dpeer.port" ] || { cat "$1/dpeer.out" >&2; return 1; }
  DSESS_PEER_PORT=$(cat "$1/dpeer.port")
}

write_dsess_conf() {
  python3 - "$1" "$2" "$DSESS_PEER_PORT" <<'PY'
import sys
path, replica, peer = sys.argv[1:4]
want = {"session": {"dsess-enabled": "yes"},
        "dsess": {"dsess-replica-name": replica, "dsess-sess-id-pool-size": "4",
                  "dsess-cluster-name": "c1"},
        "dsess-cluster": {"timeout": "5"},
        "dsess-cluster:c1": {"server": "9,http://127.0.0.1:%s/DSess/services/DSess" % peer,
                             "response-by": "2"}}
out, current = [], None
def flush(stanza):
    for k, v in want.pop(stanza, {}).items():
        out.append("%s = %s" % (k, v))
for line in open(path).read().splitlines():
    t = line.strip()
    if t.startswith("[") and t.endswith("]"):
        flush(current)
        current = t[1:-1]
    elif current in want and "=" in t and t.lstrip("#").split("=", 1)[0].strip() in want[current]:
        continue
    out.append(line)
flush(current)
for stanza in list(want):
    out.append("[%s]" % stanza)
    flush(stanza)
open(path, "w").write("\n".join(out) + "\n")
PY
  grep -q '^dsess-enabled = yes$' "$1"
}
