#!/usr/bin/env bash
# Identity headers end to end: two kswebgtw instances (A generates every identity header, B
# only "kq-groups"), each behind its own web-server stand-in with the IIS module, both under one
# PAC key file. The multiplexing proxy agent is curl logged in with Basic as "mpa", a user
# permitted "[KSWebGTW]p" on the agents' object; the application behind the forwarding handler
# (nginx) echoes the identity headers it receives. A second site, hh.example, logs users in by
# the x-user header (the HTTP-header module): on A for any client, on B for the agent's only.
# A refused login of a user behind the agent answers with an error page of kswebgtw and status
# 403 (never a success); the checks also look at whose page came back.
#   kswebgtw_idhdr_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
tmp=$(mktemp -d /tmp/kswebgtw_idhdr.XXXXXX)
failures=0
pids=()
channels=()

cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  for c in "${channels[@]}"; do rm -f /dev/shm/ksgtw.*":$c:"*; done
  rm -rf "$tmp"
}
trap cleanup EXIT

check() {  # name expected actual
  if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected '$2', got '$3'"; failures=$((failures + 1)); fi
}
ask() {  # instance path [curl options...]: the status; the body in $tmp/body
  local port=${ports[$1]} path=$2; shift 2
  curl -s --max-time 10 -o "$tmp/body" -w '%{http_code}' -H "Host: ${vhost:-mpa.example}" "$@" \
    "http://127.0.0.1:$port$path"
}
# 1 when the application answered (its page), 0 when kswebgtw did (a challenge, an error page).
reached() { grep -c '^kq_user=\[' "$tmp/body"; }
field() { sed -n "s/.*$1=\[\([^]]*\)\].*/\1/p" "$tmp/body"; }
free_port() { "$src/scripts/free_port"; }

# The application: one nginx page that shows the identity headers (as received, unescaped).
app_port=$(free_port)
mkdir -p "$tmp/app/app"
{
  for v in kq_user kq_user_l kq_groups kq_creds kq_remote_address kq_remote_address_ipv6 kq_server_name; do
    printf '%s=[<!--# echo var="http_%s" encoding="none" default="" -->]\n' "$v" "$v"
  done
} >"$tmp/app/app/index.html"
chmod 755 "$tmp" "$tmp/app" "$tmp/app/app"
chmod 644 "$tmp/app/app/index.html"
cat >"$tmp/app/nginx.conf" <<NGINX
worker_processes 1;
pid $tmp/app/nginx.pid;
error_log $tmp/app/error.log error;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $tmp/app;
  proxy_temp_path $tmp/app;
  fastcgi_temp_path $tmp/app;
  uwsgi_temp_path $tmp/app;
  scgi_temp_path $tmp/app;
  server { listen 127.0.0.1:$app_port; root $tmp/app; ssi on; }
}
NGINX
nginx -c "$tmp/app/nginx.conf" -g 'daemon off;' 2>"$tmp/app/start.err" &
pids+=($!)

printf '[pac-keys]\nk1 = %s\n' "$(openssl rand -hex 32)" >"$tmp/pac.keys"
export KS_KSAUTHZN_PAC_KEY_FILE=$tmp/pac.keys
export KS_KSIRA_CHECK_SECONDS=0
declare -A ports

instance() {  # name mpa-sessions-only generate...: lays out, configures and starts one instance
  local name=$1 hh_mpa_only=$2; shift 2
  local root=$tmp/$name channel=kswidhdr.$name.$$
  channels+=("$channel")
  "$src/scripts/demo-plugin-layout.sh" "$root" "$build" "$channel"
  local conf=$root/etc/kswebgtw.conf
  sed -i -e 's/^virtual-host = www.example/&\nvirtual-host = mpa.example/' \
    -e 's/^\[modules\]/[mpa.example]\nid = mpa.example\nprotocols = both\nmodules = mpa-modules\nmpa-enabled = yes\nmpa-protected-object = \/KSWebGTW\/agents\n\n[mpa-modules]\nauthentication = ba, kq\nsession = ba, kq\npost-authzn = kq\n\n&\nkq = ksgtw-kq-headers-module/' \
    -e "s|^path = .*|&,$build/webplugin/proxy/module/modules/kq-headers|" "$conf"
  # hh.example: logins by the x-user header ("http-request" maps bob-token to bob).
  sed -i -e 's/^virtual-host = www.example/&\nvirtual-host = hh.example/' \
    -e 's/^\[modules\]/[hh.example]\nid = hh.example\nprotocols = both\nmodules = hh-modules\nmpa-enabled = yes\nmpa-protected-object = \/KSWebGTW\/agents\n\n[hh-modules]\nauthentication = ba, hh\nsession = ba, hh\npost-authzn = kq\n\n&\nhh = ksgtw-httphdr-module/' \
    -e "s|^path = .*|&,$build/webplugin/proxy/module/modules/httphdr|" "$conf"
  printf '\n[hh]\nheader = x-user\nmpa-sessions-only = %s\n' "$hh_mpa_only" >>"$conf"
  printf '\n[http-request]\ntable-file = %s\n' "$root/etc/header.table" >>"$conf"
  echo "header bob x-user bob-token" >"$root/etc/header.table"
  printf '\n[kq]\naccept = all\nuse-utf8 = yes\n' >>"$conf"
  for g in "$@"; do printf 'generate = %s\n' "$g" >>"$conf"; done
  # The agent "mpa" (password "secret" as alice's); alice's groups, one with a quote and a comma.
  local hash
  hash=$(sed -n 's/^password = //p' "$root/etc/registry.conf" | head -1)
  sed -i -e 's/^\[user:alice\]/&\ngroup = g1\ngroup = g2\ngroup = a"b,c/' \
    -e 's/^\[user:bob\]/&\ngroup = bobs/' "$root/etc/registry.conf"
  printf '\n[user:mpa]\ndn = cn=mpa,o=example\nuuid = 11111111-2222-4333-8444-777777777777\npassword = %s\n' \
    "$hash" >>"$root/etc/registry.conf"
  printf '\n[group:g1]\ndn = cn=g1,o=example\n[group:g2]\ndn = cn=g2,o=example\n' >>"$root/etc/registry.conf"
  grep -q '^\[action-groups\]' "$root/etc/policy.conf" ||
    printf '\n[action-groups]\nKSWebGTW = p\n' >>"$root/etc/policy.conf"
  printf '\n[acl:agents]\nuser:mpa = Tr[KSWebGTW]p\nany-other = Tr\nunauthenticated = T\n\n[object:/KSWebGTW/agents]\nacl = agents\n' \
    >>"$root/etc/policy.conf"
  local s
  for s in mpa.example:5 hh.example:6; do
    python3 "$src/tests/iis_standin/metabase.py" "$root/etc/sites.xml" add-site "${s%:*}" --id "${s#*:}" --host "${s%:*}" \
      --forward "/app/,$app_port"
  done
  (
    . "$root/env.sh"
    "$build/programs/kswebgtw/kswebgtw" -foreground >"$root/log/kswebgtw.out" 2>&1 &
    echo $! >"$root/server.pid"
    for _ in $(seq 50); do grep -q "serving on $channel" "$root/log/kswebgtw.out" && break; sleep 0.1; done
    "$build/programs/iis-standin/iis-standin" "$root/etc/sites.xml" >"$root/port" &
    echo $! >"$root/host.pid"
  )
  pids+=("$(cat "$root/host.pid")" "$(cat "$root/server.pid")")
  grep -q "serving on $channel" "$root/log/kswebgtw.out" ||
    { echo "kswebgtw $name did not start"; cat "$root/log/kswebgtw.out"; exit 1; }
  for _ in $(seq 50); do [ -s "$root/port" ] && break; sleep 0.1; done
  ports[$name]=$(awk '{print $2}' "$root/port")
}

instance A no all
instance B yes kq-groups
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$app_port/" && break; sleep 0.1; done
agent=(-u mpa:secret)

# Through the agent, alice's identity reaches the application.
check "agent: alice reaches the application" 200 "$(ask A /app/index.html "${agent[@]}" -H 'kq-user: alice')"
check "agent: kq-user" alice "$(field kq_user)"
check "agent: kq-user-l" "cn=alice,o=example" "$(field kq_user_l)"
check "agent: kq-groups, quoted and escaped" '"g1","g2","a\"b,c"' "$(field kq_groups)"
check "agent: kq-remote-address-ipv6" "::ffff:127.0.0.1" "$(field kq_remote_address_ipv6)"
check "agent: kq-remote-address" "127.0.0.1" "$(field kq_remote_address)"
check "agent: kq-server-name" kswebgtw-demo "$(field kq_server_name)"
creds=$(field kq_creds)
check "agent: kq-creds" 1 "$(case "$creds" in 'Version=1, '?*) echo 1;; esac)"
# With alice gone from the registry a new login of hers fails; the cached session still serves.
sed -i 's/^\[user:alice\]/[user:alice-away]/' "$tmp/A/etc/registry.conf"
check "agent: an unknown user is refused" "403 0" \
  "$(ask A /app/index.html "${agent[@]}" -H 'kq-user: carol') $(reached)"
check "agent: the same header again: alice from the cache" "200 alice" \
  "$(ask A /app/index.html "${agent[@]}" -H 'kq-user: alice') $(field kq_user)"
sed -i 's/^\[user:alice-away\]/[user:alice]/' "$tmp/A/etc/registry.conf"
# The agent's own session is kept too: with the agent gone from the registry it still serves.
sed -i 's/^\[user:mpa\]/[user:mpa-away]/' "$tmp/A/etc/registry.conf"
check "agent: its own session from the cache" "200 alice" \
  "$(ask A /app/index.html "${agent[@]}" -H 'kq-user: alice') $(field kq_user)"
sed -i 's/^\[user:mpa-away\]/[user:mpa]/' "$tmp/A/etc/registry.conf"

# Direct clients: no header makes them alice or reaches the application, whatever is
# generated (A: all, B: kq-groups alone), with alice's session cached on A.
ask B /app/index.html "${agent[@]}" -H 'kq-user: alice' >/dev/null
spoofs=("kq-user: alice" "kq-user-l: cn=alice,o=example" "kq-creds: $creds" 'kq-groups: "admins"'
        "kq-server-name: forged" "kq-remote-address: 10.9.9.9")
for inst in A B; do
  for h in "${spoofs[@]}"; do
    name="${h%%:*}"
    ask "$inst" /app/index.html -H "$h" >/dev/null
    check "$inst direct, $name alone: not authenticated" 0 "$(reached)"
    check "$inst bob sends $name: it does not reach the application" "200 0" \
      "$(ask "$inst" /app/index.html -u bob:secret -H "$h") $(grep -cF -- "${h#*: }" "$tmp/body")"
  done
done
check "B bob: kq-user not generated, kq-groups his own" '200 ||"bobs"' \
  "$(ask B /app/index.html -u bob:secret -H 'kq-user: alice') $(field kq_user)|$(field kq_user_l)|$(field kq_groups)"

# A credential generated by A is alice on B; one byte changed, it is nobody.
check "B through the agent: A's kq-creds is alice" "200 \"g1\",\"g2\",\"a\\\"b,c\"" \
  "$(ask B /app/index.html "${agent[@]}" -H "kq-creds: $creds") $(field kq_groups)"
pac=${creds#Version=1, }
mid=$(( ${#pac} / 2 ))
c=${pac:$mid:1}; [ "$c" = A ] && r=B || r=A
changed="Version=1, ${pac:0:$mid}$r${pac:$((mid + 1))}"
check "B through the agent: a changed kq-creds is refused" "403 0 1" \
  "$(ask B /app/index.html "${agent[@]}" -H "kq-creds: $changed") $(reached) $(grep -cE "Error 0x1327920[35]:" "$tmp/body")"

# The HTTP-header module: on A ("mpa-sessions-only" no) bob's value is a login of any client,
# kept in the cache; on B (the default) only the agent's requests count.
vhost=hh.example
check "header, A: bob by his value" "200 bob" \
  "$(ask A /app/index.html -H 'x-user: bob-token') $(field kq_user)"
sed -i 's/^\[user:bob\]/[user:bob-away]/' "$tmp/A/etc/registry.conf"
check "header, A: the same value again: bob from the cache" "200 bob" \
  "$(ask A /app/index.html -H 'x-user: bob-token') $(field kq_user)"
sed -i 's/^\[user:bob-away\]/[user:bob]/' "$tmp/A/etc/registry.conf"
ask A /app/index.html -H 'x-user: other' >/dev/null
check "header, A: a value the table does not name" 0 "$(reached)"
ask B /app/index.html -H 'x-user: bob-token' >/dev/null
check "header, B: a direct client's value is not a login" 0 "$(reached)"
check "header, B: through the agent, bob" '200 "bobs"' \
  "$(ask B /app/index.html "${agent[@]}" -H 'x-user: bob-token') $(field kq_groups)"
vhost=

echo "failures: $failures"
[ "$failures" -eq 0 ]
