#!/usr/bin/env bash
# Lays out a private install root for one reverse-proxy instance ("default") from the
# embedded defaults in data/, with the daemon listening on loopback:
#   scripts/vexgard_layout.sh <root> <http-port> <https-port> [<build dir>]
# An https-port of 0 leaves HTTPS off. Makes <root>/etc (instance file with a server password
# and a shared-domain cookie key drawn for this root and stored obfuscated, the obfuscation key
# and the settings file naming
# it, template, routing, sample policy and registry with the demonstration users and their
# protected object),
# <root>/www-default (docs, lib/html, errors, log, jct, certs with a loopback certificate from a
# private test CA, in a key database and stash), <root>/log, <root>/bin, <root>/nls/NQS (the
# build's code-set tables), <root>/lib (the administration service library and the token
# maker ssomint.so, named for "sso-create") and <root>/var
# (the token cards' state).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
root=$1
http_port=$2
https_port=$3
build=${4:-${KS_BUILD_DIR:-$src/build}}
case $build in /*) ;; *) build=$src/$build ;; esac
inst=default
srv=$root/www-$inst

mkdir -p "$root/etc" "$root/log" "$root/bin" "$root/db" "$root/var" "$srv/docs" "$srv/lib/html" \
  "$srv/log" "$srv/jct" "$srv/certs" "$srv/errors"
cp "$src/data/vexgardd/vexgardd.conf.template" "$root/etc/"
cp "$src/data/vexgardd/routing" "$root/etc/routing"
cp "$src/data/security/ks-policy.conf" "$src/data/security/ks-registry.conf" "$root/etc/"
cp -r "$src/data/vexgardd/docs/." "$srv/docs/"
cp -r "$src/data/html/." "$srv/lib/html/"
cp -r "$src/data/vexgardd/mgt-pages/." "$srv/lib/html/"
cp -r "$src/data/vexgardd/errors/." "$srv/errors/"
ln -sf "$build/programs/vexgardd/vexgardd" "$root/bin/vexgardd"
# The administration service library, loaded by the daemon from the library directory.
mkdir -p "$root/lib"
ln -sf "$build/webruntime/vxadmin/libvxadmin.so" "$root/lib/libvxadmin.so"
# The single-sign-on token maker, named for "sso-create" when the build holds it (a build of
# the servers alone has none, and a named mechanism that cannot load stops the daemon).
sso_create=
if [ -e "$build/webruntime/authn/modules/ssoauthn/ssomint.so" ]; then
  ln -sf "$build/webruntime/authn/modules/ssoauthn/ssomint.so" "$root/lib/ssomint.so"
  sso_create=$root/lib/ssomint.so
fi
# The build's code-set tables, where the daemon's start-up looks for them (<root>/nls/NQS): a
# locale whose code set is neither UTF-8 nor ASCII needs its table.
mkdir -p "$root/nls"
ln -sfn "$build/root/nls/NQS" "$root/nls/NQS"

# The root's demonstration key (owner-only, kept when the root has one), named in its settings
# file as the obfuscation key; the stash of the key database is sealed under it too.
obf_key=$root/etc/obfuscation.key
if [ ! -s "$obf_key" ]; then
  (umask 077 && openssl rand -hex 32 >"$obf_key")
fi
chmod 600 "$obf_key"

if [ "$https_port" != 0 ]; then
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
  chmod 600 "$srv/certs/ca-key.pem"
  # The key database (PKCS#12) holds key, certificate and CA; its password sits in the stash.
  stash=$(openssl rand -hex 16)
  # The stash (owner-only) holds it sealed under the root's key.
  printf '%s\n' "$stash" | "$build/platform/trvkit/trvstash" "$srv/certs/kssrv.sth" "$obf_key"
  chmod 600 "$srv/certs/key.pem"
  openssl pkcs12 -export -name "vexgard-server" -inkey "$srv/certs/key.pem" \
    -in "$srv/certs/cert.pem" -certfile "$srv/certs/ca.pem" -out "$srv/certs/kssrv.kdb" \
    -passout "pass:$stash"
fi

# The demonstration users alice and bob (password "secret") join the sample registry, and
# docs/private/ becomes the protected object /Vexgard/<server-name>/private that only alice
# may read; the rest of the web space stays open.
cat "$src/data/demo/plugin/registry.conf" >>"$root/etc/ks-registry.conf"
cat "$src/data/vexgardd/demo-policy.conf" >>"$root/etc/ks-policy.conf"
cp "$src/data/vexgardd/docs/page-1k.html" "$srv/docs/private/page-1k.html"

# The root junction "/" (the document root). The daemon would write this file at its first
# start, but then read no other junction file of the database: junctions added to jct/ before
# the first start (the demo's /app, the tests') need it there.
. "$src/scripts/junction_peers.sh"
jct_file "$srv/jct" / local "DFSLOCDIR=$srv/docs"

# The server's password and the shared-domain cookies' key, drawn here, are stored obfuscated
# under the root's key ("{ksobf}" and base64 of IV, AES-256-GCM ciphertext and tag), never in
# the clear.
if ! grep -qs '^obfuscation-key-file *=' "$root/etc/ks-settings.conf"; then
  printf '[ksz]\nobfuscation-key-file = %s\n' "$obf_key" >>"$root/etc/ks-settings.conf"
fi
draw_sealed() {
  python3 - "$obf_key" <<'PY'
import base64, os, secrets, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = bytes.fromhex("".join(open(sys.argv[1]).read().split()))
iv = os.urandom(12)
clear = secrets.token_urlsafe(24).encode()
print("{ksobf}" + base64.b64encode(iv + AESGCM(key).encrypt(iv, clear, None)).decode())
PY
}
ks_user_pwd=$(draw_sealed)
shared_cookie_key=$(draw_sealed)

# The instance file: the embedded default with this root's paths and ports.
python3 - "$src/data/vexgardd/vexgardd.conf" "$root/etc/vexgardd-$inst.conf" <<PY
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
    ("server", "unix-user"): "$(id -un)",
    ("server", "unix-group"): "$(id -gn)",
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
