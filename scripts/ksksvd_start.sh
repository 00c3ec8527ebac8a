# Sourced: starts the session management server for a benchmark or a demo.
#   ksksvd_start <dir> <build dir>
# Runs <build dir>/programs/ksksvd/ksksvd in the foreground of a background job (plain HTTP on
# a free loopback port, its embedded store, realm "realm-one"), its stanza file and output in
# <dir>; sets KSKSVD_PID and KSKSVD_PORT once it listens (status 1, its output on standard
# error, when it does not come up). The caller ends it by its PID.
ksksvd_start() {
  local dir=$1 build=$2
  rm -f "$dir/ksksvd.port"
  printf '[ksksvd]\nlisten = 127.0.0.1:0\nport-file = %s\nallow-plain-http = yes\nrealm = realm-one\n' \
    "$dir/ksksvd.port" >"$dir/ksksvd.conf"
  "$build/programs/ksksvd/ksksvd" -config "$dir/ksksvd.conf" -foreground >"$dir/ksksvd.out" 2>&1 &
  KSKSVD_PID=$!
  for _ in $(seq 100); do [ -s "$dir/ksksvd.port" ] && break; sleep 0.1; done
  [ -s "$dir/ksksvd.port" ] || { cat "$dir/ksksvd.out" >&2; return 1; }
  KSKSVD_PORT=$(cat "$dir/ksksvd.port")
}
