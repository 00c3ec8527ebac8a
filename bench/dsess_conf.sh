# Sourced by vexgardd_wrk.sh and vexgardd_icount.sh (with $src the source tree and $build the
# build directory): the distributed-session mode's server and daemon configuration.
# start_ksksvd DIR starts the session management server (scripts/ksksvd_start.sh, ksksvd of
# $build) on a free port, with the PAC key file the daemons need
# exported; sets KSKSVD_PID and KSKSVD_PORT.
# write_dsess_conf CONF REPLICA-NAME turns on distributed sessions in CONF (in place): the
# replica set of the server's cluster, joined under REPLICA-NAME.
start_ksksvd() {
  printf '[pac-keys]\nk1 = %s\n' "$(openssl rand -hex 32)" >"$1/pac.keys"
  export KS_KSAUTHZN_PAC_KEY_FILE=$1/pac.keys
  . "$src/scripts/ksksvd_start.sh"
  ksksvd_start "$1" "$build"
}

write_dsess_conf() {
  python3 - "$1" "$2" "$KSKSVD_PORT" <<'PY'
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
