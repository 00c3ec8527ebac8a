#!/usr/bin/env bash
# Lays out a private install root for one reverse-proxy instance ("default") from the
# embedded defaults in data/, with the daemon listening on loopback:
#   scripts/vexgard_layout.sh <root> <http-port> <https-port> [<build dir>]
# An https-port of 0 leaves HTTPS off. Makes <root>/etc (instance file with a server password
# and a shared-domain cookie key drawn for this root and stored obfuscated, the obfuscation key
# and the settings file naming
# it, template, routing, sample policy with the demonstration's protected object, and registry),
# <root>/www-default (docs, lib/html, errors, log, jct, certs with a loopback certificate from a
# private test CA, in a key database and stash), <root>/log, <root>/bin, <root>/nls/NQS (the
# build's code-set tables), <root>/lib (the administration service library and the token
# maker ssomint.so, named for "sso-create") and <root>/var
# (the token cards' state). The administrator sec_master gets a password drawn for this root:
# its hash goes into the registry, the password itself into <root>/sec_master.pw (owner-only),
# for ksadmin -P. With KS_DEMO_USERS=yes (scripts/demo, the tests that log them in) the registry
# also gets the demonstration users alice and bob, password "secret", each hashed under a salt
# drawn here; without it the registry has no user with a known password. Every file that holds
# a password, a hash, a key or a stash is written owner-only. The instance's name in a session
# replica set ([dsess] dsess-replica-name) is drawn for the root.
# A file that exists is kept as it is (the user may have edited it): a second run on the same
# root lays out only what is missing and names the files it kept. An instance file that exists
# must have the ports asked for; one with other ports is refused, and nothing is changed.
# The daemon binds its ports as the user it is started as, then runs as [server] unix-user and
# unix-group: the account KS_UNIX_USER names (KS_UNIX_GROUP, or that account's own group),
# by default the user laying out, or nobody (group nogroup) when that is root; root only when
# KS_UNIX_USER names it (the daemon then never leaves root). Laid out as root, the root's files
# (but bin/, lib/, nls/ and the administrator's password) are given to that account, so that
# the daemon reads and writes them once it has left root, as when that account lays the root
# out itself.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
root=$1
http_port=$2
https_port=$3
build=${4:-${KS_BUILD_DIR:-$src/build}}
case $build in /*) ;; *) build=$src/$build ;; esac
inst=default
srv=$root/www-$inst
conf=$root/etc/vexgardd-$inst.conf

# The value of a key of a stanza file's stanza (empty when it has none).
stanza_value() {  # file stanza key
  sed -n "/^\[$2\]/,/^\[/s/^$3 *= *//p" "$1" | head -1
}
# A kept instance file serves the ports it names: other ports asked for refuse the layout.
if [ -e "$conf" ]; then
  want_https=yes
  [ "$https_port" != 0 ] || want_https=no
  have="$(stanza_value "$conf" server http-port) $(stanza_value "$conf" server https)"
  [ "$want_https" = no ] || have="$have $(stanza_value "$conf" server https-port)"
  want="$http_port $want_https"
  [ "$want_https" = no ] || want="$want $https_port"
  if [ "$have" != "$want" ]; then
    echo "vexgard_layout.sh: $conf exists with the ports (http-port, https, https-port) $have," \
      "not $want: give its ports, edit the file, or remove it to lay it out again" >&2
    exit 1
  fi
fi

. "$src/scripts/layout_secrets.sh"
unix_account
# Laid out as root: the files the daemon reads and writes are its account's, and the root is
# its group's to pass through. The account must reach the root through its parents too.
give_to_account() {
  if [ "$(id -u)" = 0 ] && [ "$unix_uid" != 0 ]; then
    chown -R "$unix_user:$unix_group" "$root/etc" "$root/log" "$root/db" "$root/var" "$srv"
    chgrp "$unix_group" "$root"
    chmod g+x "$root"
    chmod 755 "$root/bin" "$root/lib" "$root/nls"
    account_reaches "$root" "$conf"
  fi
}

kept=()
# True, and the file noted as kept, when it exists already.
keep() {  # file
  [ -e "$1" ] || [ -L "$1" ] || return 1
  kept+=("${1#"$root"/}")
}
# Copies a file where none is.
lay() {  # source target
  keep "$2" || cp "$1" "$2"
}

mkdir -p "$root/etc" "$root/log" "$root/bin" "$root/db" "$root/var" "$srv/docs" "$srv/lib/html" \
  "$srv/log" "$srv/jct" "$srv/certs" "$srv/errors"
lay "$src/data/vexgardd/vexgardd.conf.template" "$root/etc/vexgardd.conf.template"
lay "$src/data/vexgardd/routing" "$root/etc/routing"
lay "$src/data/vexgardd/ks-trace.conf" "$root/etc/ks-trace.conf"
# Pages and documents: the files the root has stay as they are.
cp -rn "$src/data/vexgardd/docs/." "$srv/docs/"
cp -rn "$src/data/html/." "$srv/lib/html/"
cp -rn "$src/data/vexgardd/mgt-pages/." "$srv/lib/html/"
cp -rn "$src/data/vexgardd/errors/." "$srv/errors/"
# The build's files are links into it, pointed at this build on every run (a kept root runs
# the build it is laid out from); each one changed is named.
link_build "$root" bin/vexgardd "$build/programs/vexgardd/vexgardd"
# The administration service library, loaded by the daemon from the library directory.
mkdir -p "$root/lib"
link_build "$root" lib/libvxadmin.so "$build/webruntime/vxadmin/libvxadmin.so"
# The single-sign-on token maker, named for "sso-create" when the build holds it (a build of
# the servers alone has none, and a named mechanism that cannot load stops the daemon).
sso_create=
if [ -e "$build/webruntime/authn/modules/ssoauthn/ssomint.so" ]; then
  link_build "$root" lib/ssomint.so "$build/webruntime/authn/modules/ssoauthn/ssomint.so"
  sso_create=$root/lib/ssomint.so
elif [ -L "$root/lib/ssomint.so" ]; then
  echo "vexgard_layout.sh: lib/ssomint.so removed: $build has no token maker" \
    "(it named $(readlink "$root/lib/ssomint.so"))"
  rm "$root/lib/ssomint.so"
fi
# The build's code-set tables, where the daemon's start-up looks for them (<root>/nls/NQS): a
# locale whose code set is neither UTF-8 nor ASCII needs its table.
mkdir -p "$root/nls"
link_build "$root" nls/NQS "$build/root/nls/NQS"

# The root's demonstration key (owner-only, kept when the root has one), named in its settings
# file as the obfuscation key; the stash of the key database is sealed under it too.
obf_key=$root/etc/obfuscation.key
draw_key_file "$obf_key"

certs_kept=no
if [ "$https_port" != 0 ] && [ -e "$srv/certs/kssrv.kdb" ] && [ -e "$srv/certs/kssrv.sth" ]; then
  keep "$srv/certs/kssrv.kdb"
  certs_kept=yes
fi
if [ "$https_port" != 0 ] && [ "$certs_kept" = no ]; then
  # Keys, key database and stash are owner-only from their first byte.
  umask_was=$(umask)
  umask 077
  # A private test CA and a loopback server certificate it signs (a year; a revocation-list
  # address on loopback); certs/ca.pem is what clients add to trust the server.
  openssl req -x509 -newkey rsa:2048 -nodes -days 365 -subj "/CN=vexgard demo CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$srv/certs/ca-key.pem" -out "$srv/certs/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$srv/certs/key.pem" -out "$srv/certs/server.csr" 2>/dev/null
  printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1" "basicConstraints=critical,CA:FALSE" \
    "keyUsage=critical,digitalSignature,keyEncipherment" "extendedKeyUsage=serverAuth" \
    "crlDistributionPoints=URI:http://127.0.0.1/vexgard-demo-ca.crl" > "$srv/certs/server.ext"
  openssl x509 -req -in "$srv/certs/server.csr" -CA "$srv/certs/ca.pem" -CAkey "$srv/certs/ca-key.pem" \
    -CAcreateserial -days 365 -extfile "$srv/certs/server.ext" -out "$srv/certs/cert.pem" 2>/dev/null
  rm -f "$srv/certs/server.csr" "$srv/certs/server.ext" "$srv/certs/ca.srl"
  # The key database (PKCS#12) holds key, certificate and CA; its password sits in the stash.
  stash=$(openssl rand -hex 16)
  # The stash (owner-only) holds it sealed under the root's key.
  printf '%s\n' "$stash" | "$build/platform/trvkit/trvstash" "$srv/certs/kssrv.sth" "$obf_key"
  # (its password on standard input: a command line is anyone's to read)
  printf '%s\n' "$stash" | openssl pkcs12 -export -name "vexgard-server" \
    -inkey "$srv/certs/key.pem" -in "$srv/certs/cert.pem" -certfile "$srv/certs/ca.pem" \
    -out "$srv/certs/kssrv.kdb" -passout stdin
  umask "$umask_was"
  chmod 644 "$srv/certs/ca.pem" "$srv/certs/cert.pem"
fi

# docs/private/ becomes the protected object /Vexgard/<server-name>/private that only alice
# (a demonstration user) may read; the rest of the web space stays open.
if ! keep "$root/etc/ks-policy.conf"; then
  cat "$src/data/security/ks-policy.conf" "$src/data/vexgardd/demo-policy.conf" >"$root/etc/ks-policy.conf"
fi
# The administrator sec_master gets a password of this root: drawn here, written owner-only to
# <root>/sec_master.pw (outside the directories that file cat reads), its salted hash (the form
# of ksreg::hash_password) into the registry, which is owner-only too.
admin_pw=$root/sec_master.pw
if ! keep "$root/etc/ks-registry.conf"; then
  keep "$admin_pw" || draw_password_file "$admin_pw"
  admin_hash=$(registry_password_hash "$admin_pw")
  (umask 077 && sed "s|^\[user:sec_master\]\$|&\npassword = $admin_hash|" \
    "$src/data/security/ks-registry.conf" >"$root/etc/ks-registry.conf" &&
    if [ "${KS_DEMO_USERS:-}" = yes ]; then demo_users >>"$root/etc/ks-registry.conf"; fi)
elif ! [ -e "$admin_pw" ]; then
  echo "vexgard_layout.sh: the kept registry's administrator password is not in $admin_pw;" \
    "ksadmin needs sec_master's password as that registry has it" >&2
fi
lay "$src/data/vexgardd/docs/page-1k.html" "$srv/docs/private/page-1k.html"

# The root junction "/" (the document root). The daemon would write this file at its first
# start, but then read no other junction file of the database: junctions added to jct/ before
# the first start (the demo's /app, the tests') need it there.
. "$src/scripts/junction_peers.sh"
keep "$srv/jct/Lw==.xml" || jct_file "$srv/jct" / local "DFSLOCDIR=$srv/docs"

# The server's password and the shared-domain cookies' key, drawn here, are stored obfuscated
# under the root's key ("{ksobf}" and base64 of IV, AES-256-GCM ciphertext and tag), never in
# the clear.
if ! grep -qs '^obfuscation-key-file *=' "$root/etc/ks-settings.conf"; then
  printf '[ksz]\nobfuscation-key-file = %s\n' "$obf_key" >>"$root/etc/ks-settings.conf"
fi

# The instance file: the embedded default with this root's paths and ports (a file there is kept).
if keep "$conf"; then
  give_to_account
  echo "vexgard_layout.sh: kept the files that $root has: ${kept[*]}"
  exit 0
fi
ks_user_pwd=$(draw_sealed "$obf_key")
shared_cookie_key=$(draw_sealed "$obf_key")
# Every root its own replica name: members that share one are one member to the session server
# (the end of that name's replica drops the copies that all of them hold).
replica_name=$inst-vexgardd-$(openssl rand -hex 4)
# The instance file holds sealed secrets: owner-only.
(umask 077 && python3 - "$src/data/vexgardd/vexgardd.conf" "$conf") <<PY
import sys
values = {
    ("server", "server-root"): "$srv",
    ("server", "http-port"): "$http_port",
    ("server", "https"): "yes" if "$https_port" != "0" else "no",
    ("server", "https-port"): "$https_port",
    ("server", "network-interface"): "127.0.0.1",
    ("server", "worker-threads"): "16",
    ("server", "unix-pid-file"): "$root/log/vexgardd-$inst.pid",
    ("server", "server-name"): "$inst-vexgardd",
    ("server", "unix-user"): "$unix_user",
    ("server", "unix-group"): "$unix_group",
    ("logging", "server-log"): "$root/log/msg__vexgardd-$inst.log",
    ("logging", "requests"): "yes",
    ("logging", "requests-file"): "log/request.log",
    ("logging", "config-data-log"): "$root/log/config_data.log",
    ("content", "doc-root"): "docs",
    # "/qvmslogout" answers without a session too (the logout page).
    ("acnt-mgt", "allow-unauthenticated-logout"): "yes",
    # Forms logins over HTTP; Basic authentication keeps its default, HTTPS.
    ("forms", "forms-auth"): "http",
    ("ssl", "vexgard-cert-keyfile"): "$srv/certs/kssrv.kdb",
    ("ssl", "vexgard-cert-keyfile-stash"): "$srv/certs/kssrv.sth",
    ("ssl", "vexgard-cert-keyfile-label"): "vexgard-server",
    ("vexgard-config", "instance-name"): "$inst",
    ("aznapi-configuration", "ks-user-pwd"): "$ks_user_pwd",
    ("session", "shared-domain-cookie-key"): "$shared_cookie_key",
    ("dsess", "dsess-replica-name"): "$replica_name",
}
if "$sso_create":
    values[("authentication-mechanisms", "sso-create")] = "$sso_create"
lines = open(sys.argv[1]).read().splitlines()
out, stanza, seen = [], None, set()
def flush(st):
    for (s, k), v in values.items():
        if s == st and (s, k) not in seen:
            out.append(f"{k} = {v}")
            seen.add((s, k))
for line in lines:
    t = line.strip()
    if t.startswith("[") and t.endswith("]"):
        flush(stanza)
        stanza = t[1:-1]
    elif stanza is not None and "=" in t:
        key = t.lstrip("#").split("=", 1)[0].strip()
        if (stanza, key) in values and (stanza, key) not in seen:
            out.append(f"{key} = {values[(stanza, key)]}")
            seen.add((stanza, key))
            continue
    out.append(line)
flush(stanza)
open(sys.argv[2], "w").write("\n".join(out) + "\n")
PY
give_to_account
[ "${#kept[@]}" = 0 ] || echo "vexgard_layout.sh: kept the files that $root has: ${kept[*]}"
