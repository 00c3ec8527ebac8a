# Sourced by vexgardd_wrk.sh and vexgardd_icount.sh: the failover mode's daemon configuration.
# write_failover_conf CONF NEW-CONF KEY-FILE writes a random key of this run into KEY-FILE and
# NEW-CONF as CONF with failover cookies on ([failover] failover-auth http, a lifetime of an
# hour, failover-update-cookie 0: refreshed on every request) and the activity stamp added
# (what a refresh renews).
write_failover_conf() {
  openssl rand -base64 24 | tr '/' '-' >"$3"
  chmod 600 "$3"
  python3 - "$1" "$2" "$3" <<'PY'
import sys
src, dst, key = sys.argv[1:4]
want = {"failover-auth": "http", "failover-cookies-keyfile": key,
        "failover-cookie-lifetime": "3600", "failover-update-cookie": "0"}
out, current = [], None
for line in open(src).read().splitlines():
    t = line.strip()
    if t.startswith("[") and t.endswith("]"):
        if current == "failover":
            out.extend("%s = %s" % kv for kv in want.items())
        current = t[1:-1]
    elif current == "failover" and "=" in t and t.lstrip("#").split("=", 1)[0].strip() in want:
        continue
    out.append(line)
out += ["[failover-add-attributes]", "session-activity-timestamp = add"]
open(dst, "w").write("\n".join(out) + "\n")
PY
  grep -q '^failover-update-cookie = 0$' "$2"
}
