# Real back ends for remote junctions, shared by scripts/demo, the junction tests in
# tests/integration/ and bench/vexgardd_wrk.sh. Source it; every peer runs unprivileged on
# loopback under a directory of its own and is stopped by its process id.
#
#   peer_free_port                       a free loopback TCP port
#   peer_wait_port PID PORT              waits until PORT accepts (1 when PID ended first)
#   peer_nginx_conf DIR PORT [OPTION...] writes DIR/nginx.conf: one process (master_process off),
#                                        the echo page, DIR/access.log with $connection
#   peer_nginx_start DIR                 starts it in the foreground; its pid in PEER_PID (started
#                                        as "nginx -p DIR -c DIR/nginx.conf" it detaches)
#   peer_apache_conf DIR PORT [OPTION...] writes DIR/httpd.conf: a forward proxy (mod_proxy,
#                                        CONNECT), DIR/access.log with the request line
#   peer_apache_start DIR                starts it in the foreground; its pid in PEER_PID
#   peer_cert DIR NAME CN SAN EKU CA-DIR  a key and certificate signed by the CA of CA-DIR
#   peer_keydb DIR NAME LABEL CA-PEM KEY DIR/NAME.kdb (PKCS#12) and its stash DIR/NAME.sth,
#                                        sealed under the key file KEY by the build's trvstash
#   jct_file DB POINT TYPE [OPTION...]   writes the junction file of POINT into the database DB
#                                        (owner-only, the database directory's owner's)
#   registry_password FILE USER HASH     gives USER of the registry FILE the password hash HASH,
#                                        in place of any it has
#   quick_password_hash PASSWORD         a registry hash of PASSWORD at 1,000 iterations, for a
#                                        test or benchmark that logs in thousands of times
#                                        (the layouts' hashes take 100000)
#   peer_stop PID                        TERM, then KILL after 5 s; waits for it
#
# nginx options (peer_nginx_conf): keepalive=SECONDS (default 65), ssl=CERT:KEY (listen with
# TLS), verify=CA (ssl_verify_client on with that CA), basic=HTPASSWD (auth_basic on every
# location, a Set-Cookie on every answer, the 401 too), file=PATH (also serve
# PATH under /files/), workers=N (a master with N workers instead of one process), log=off,
# cookie=TEXT (the echo page sets that cookie), gate=NAME=VALUE (the echo page answers 401 and
# sets that cookie unless the request carries it), html=on (files named .html are text/html).
# apache options: basic=HTPASSWD (a <Proxy "*"> Basic rule: 407 without credentials).
# Junction options (jct_file): server=HOST:PORT[,mode=online|offline|throttled][,proxy=H:P]
# [,vhost=NAME][,https=PORT][,httpsvhost=NAME][,dn=DN] (repeatable, in order; the DN last, it
# holds commas; https= and httpsvhost= are a mutual junction's HTTPS side), clientid=NAME (e.g. insert_pass_user),
# basicauth=ignore|filter|supply, flag=ELEMENT (an empty element such as MUTAUTHCERT or KQSSL),
# ELEMENT=TEXT (any other junction element, e.g. MUTAUTHCERTLABEL=label; a local junction's
# document root: DFSLOCDIR=DIR).

_peer_scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
peer_free_port() {
  "$_peer_scripts/free_port"
}

peer_wait_port() {
  local pid=$1 port=$2
  for _ in $(seq 300); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

peer_stop() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# The workers of a peer started as root run as nobody: its directory must be theirs to read.
_peer_open_dir() {
  local d=$1
  while [ -n "$d" ] && [ "$d" != / ]; do
    case $d in /tmp | /work) break ;; esac
    chmod o+x "$d" 2>/dev/null || true
    d=$(dirname "$d")
  done
}

peer_nginx_conf() {
  local dir=$1 port=$2
  shift 2
  local keepalive=65 ssl= verify= basic= file= workers= log=on cookie= gate= html= o
  for o in "$@"; do
    case $o in
      keepalive=*) keepalive=${o#*=} ;;
      ssl=*) ssl=${o#*=} ;;
      verify=*) verify=${o#*=} ;;
      basic=*) basic=${o#*=} ;;
      file=*) file=${o#*=} ;;
      workers=*) workers=${o#*=} ;;
      log=*) log=${o#*=} ;;
      cookie=*) cookie=${o#*=} ;;
      gate=*) gate=${o#*=} ;;
      html=*) html=${o#*=} ;;
      *) echo "peer_nginx_conf: unknown option $o" >&2; return 1 ;;
    esac
  done
  mkdir -p "$dir/www/files" "$dir/tmp"
  _peer_open_dir "$dir"
  chmod 755 "$dir" "$dir/www" "$dir/www/files"
  [ -z "$file" ] || { cp "$file" "$dir/www/files/"; chmod 644 "$dir/www/files/"*; }
  local listen="listen 127.0.0.1:$port"
  local tls=
  if [ -n "$ssl" ]; then
    listen="$listen ssl"
    tls="ssl_certificate ${ssl%%:*}; ssl_certificate_key ${ssl#*:};"
    [ -z "$verify" ] || tls="$tls ssl_verify_client on; ssl_client_certificate $verify;"
  fi
  local auth=
  # Every answer of a Basic-protected peer sets a cookie, the 401 too: a resend has one to send.
  [ -z "$basic" ] || auth="auth_basic \"jct\"; auth_basic_user_file $basic; add_header Set-Cookie \"jct-peer=1\" always;"
  local processes="master_process off; worker_processes 1;"
  [ -z "$workers" ] || processes="worker_processes $workers;"
  local cookie_line=
  [ -z "$cookie" ] || cookie_line="add_header Set-Cookie \"$cookie\" always;"
  if [ -n "$gate" ]; then
    cookie_line="$cookie_line if (\$cookie_${gate%%=*} != \"${gate#*=}\") { add_header Set-Cookie \"$gate\" always; return 401; }"
  fi
  local access="access_log $dir/access.log jct;"
  local types=
  [ "$html" != on ] || types="types { text/html html; }"
  [ "$log" = on ] || access="access_log off;"
  # The echo page (server-side includes, so that access rules apply to it): the identity
  # headers as they arrived (underscores kept, so that a forged "kq_user" would show), the
  # request line and the back-end connection.
  local v
  for v in kq-user kq-user-1 kq-user-2 kq-user-3 kq-user-segments kq-user-l kq-groups kq-creds \
    kq-ssl-jct authorization cookie max-forwards host request connection server_port; do
    printf '%s: <!--# echo var="%s" encoding="none" default="" -->\n' "$v" \
      "$(case $v in request | connection | server_port) echo "$v" ;; *) echo "http_$v" | tr - _ ;; esac)"
  done >"$dir/www/echo.txt"
  chmod 644 "$dir/www/echo.txt"
  cat >"$dir/nginx.conf" <<CONF
$processes
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 1024; }
http {
  underscores_in_headers on;
  log_format jct '\$remote_addr \$connection \$connection_requests "\$request" \$status '
                 '"\$http_kq_user" "\$http_authorization" "\$http_cookie" "\$http_max_forwards"';
  $access
  keepalive_timeout $keepalive;
  keepalive_requests 1000000;
  client_body_temp_path $dir/tmp; proxy_temp_path $dir/tmp; fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp; scgi_temp_path $dir/tmp;
  default_type text/plain;
  $types
  server {
    $listen;
    $tls
    root $dir/www;
    $auth
    location /files/ { }
    location / {
      ssi on; ssi_types text/plain; try_files /echo.txt =404;
      $cookie_line
    }
  }
}
CONF
}

peer_nginx_start() {
  local dir=$1
  nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' 2>>"$dir/start.err" &
  PEER_PID=$!
}

peer_apache_conf() {
  local dir=$1 port=$2
  shift 2
  local basic= o
  for o in "$@"; do
    case $o in
      basic=*) basic=${o#*=} ;;
      *) echo "peer_apache_conf: unknown option $o" >&2; return 1 ;;
    esac
  done
  mkdir -p "$dir"
  _peer_open_dir "$dir"
  chmod 755 "$dir"
  local m=/usr/lib/apache2/modules user group
  # apache2 will not serve as root: its children then run as nobody.
  if [ "$(id -u)" = 0 ]; then user=nobody group=nogroup; else user=$(id -un) group=$(id -gn); fi
  local rule="Require all granted"
  if [ -n "$basic" ]; then
    rule="AuthType Basic
    AuthName \"proxy\"
    AuthBasicProvider file
    AuthUserFile $basic
    Require valid-user"
  fi
  cat >"$dir/httpd.conf" <<CONF
ServerRoot $dir
ServerName 127.0.0.1
Listen 127.0.0.1:$port
PidFile $dir/httpd.pid
Mutex file:$dir default
User $user
Group $group
LoadModule mpm_event_module $m/mod_mpm_event.so
LoadModule authn_core_module $m/mod_authn_core.so
LoadModule authn_file_module $m/mod_authn_file.so
LoadModule authz_core_module $m/mod_authz_core.so
LoadModule authz_user_module $m/mod_authz_user.so
LoadModule auth_basic_module $m/mod_auth_basic.so
LoadModule proxy_module $m/mod_proxy.so
LoadModule proxy_http_module $m/mod_proxy_http.so
LoadModule proxy_connect_module $m/mod_proxy_connect.so
ErrorLog $dir/error.log
LogFormat "%h \"%r\" %>s" jct
CustomLog $dir/access.log jct
ProxyRequests On
ProxyVia Off
AllowCONNECT 1-65535
<Proxy "*">
    $rule
</Proxy>
CONF
}

peer_apache_start() {
  local dir=$1
  apache2 -f "$dir/httpd.conf" -DFOREGROUND 2>>"$dir/start.err" &
  PEER_PID=$!
}

# A TLS server certificate for CN (subjectAltName SAN, e.g. "DNS:localhost,IP:127.0.0.1";
# extendedKeyUsage EKU, serverAuth or clientAuth) signed by the CA in CA-DIR (ca.pem,
# ca-key.pem; made there when missing): DIR/NAME.pem and DIR/NAME-key.pem.
peer_cert() {
  local dir=$1 name=$2 cn=$3 san=$4 eku=$5 ca=$6
  mkdir -p "$dir" "$ca"
  if [ ! -f "$ca/ca.pem" ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=junction test CA" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
      -keyout "$ca/ca-key.pem" -out "$ca/ca.pem" 2>/dev/null
  fi
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$cn/O=Junction Peers" \
    -keyout "$dir/$name-key.pem" -out "$dir/$name.csr" 2>/dev/null
  {
    [ -z "$san" ] || echo "subjectAltName=$san"
    echo "basicConstraints=critical,CA:FALSE"
    echo "keyUsage=critical,digitalSignature,keyEncipherment"
    echo "extendedKeyUsage=$eku"
  } >"$dir/$name.ext"
  openssl x509 -req -in "$dir/$name.csr" -CA "$ca/ca.pem" -CAkey "$ca/ca-key.pem" \
    -CAcreateserial -days 30 -extfile "$dir/$name.ext" -out "$dir/$name.pem" 2>/dev/null
  rm -f "$dir/$name.csr" "$dir/$name.ext" "$ca/ca.srl"
  chmod 644 "$dir/$name.pem" "$dir/$name-key.pem"
}

# A key database of the daemon: DIR/NAME.kdb (PKCS#12 with DIR/NAME-key.pem, DIR/NAME.pem under
# LABEL and the CA) and the stash DIR/NAME.sth holding its password sealed under KEY.
peer_keydb() {
  local dir=$1 name=$2 label=$3 ca=$4 key=$5 stash
  stash=$(openssl rand -hex 16)
  printf '%s\n' "$stash" | "${build:?}/platform/trvkit/trvstash" "$dir/$name.sth" "$key"
  # (the password on standard input: a command line is anyone's to read)
  printf '%s\n' "$stash" | (umask 077 && openssl pkcs12 -export -name "$label" \
    -inkey "$dir/$name-key.pem" -in "$dir/$name.pem" -certfile "$ca" -out "$dir/$name.kdb" \
    -passout stdin)
  chmod 600 "$dir/$name.sth" "$dir/$name.kdb"
}

# The junction file of POINT in the junction database directory DB (its file name is the
# base64 form of the point, "/" read as "-"); owner-only, as the daemon writes them.
quick_password_hash() {
  python3 - "$1" <<'PY'
import hashlib, os, sys
salt = os.urandom(16)
digest = hashlib.pbkdf2_hmac("sha256", sys.argv[1].encode(), salt, 1000)
print("$pbkdf2-sha256$1000$" + salt.hex() + "$" + digest.hex())
PY
}

registry_password() {
  python3 - "$1" "$2" "$3" <<'PY'
import re, sys
path, user, h = sys.argv[1:]
head = re.escape("[user:%s]" % user)
text = re.sub(r"(%s\n)(password = .*\n)?" % head, lambda m: m.group(1) + "password = %s\n" % h,
              open(path).read(), count=1)
open(path, "w").write(text)
PY
}

jct_file() {
  local db=$1 point=$2 type=$3
  shift 3
  mkdir -p "$db"
  chmod 700 "$db"
  python3 - "$db" "$point" "$type" "$@" <<'PY'
import base64, os, sys, uuid
db, point, kind = sys.argv[1:4]
def esc(t):
    return t.replace("&", "&amp;").replace("<", "&lt;")
elements, flags, servers = [], [], []
clientid, basicauth = "do not insert", "filter"
for opt in sys.argv[4:]:
    key, _, value = opt.partition("=")
    if key == "server":
        # A DN holds commas itself: "dn=" takes the rest of the text.
        value, _, dn = value.partition(",dn=")
        parts = value.split(",")
        s = {"host": parts[0].rsplit(":", 1)[0], "port": parts[0].rsplit(":", 1)[1],
             "mode": "online", "proxy": None, "dn": dn or "null", "vhost": "null"}
        for p in parts[1:]:
            k, _, v = p.partition("=")
            s[k] = v
        servers.append(s)
    elif key == "clientid":
        clientid = value
    elif key == "basicauth":
        basicauth = value
    elif key == "flag":
        flags.append(value)
    else:
        elements.append((key, value))
out = ["<JUNCTION>", "\t<VERSION>7.0.0.0 (Build 121024)</VERSION>",
       f"\t<NAME>{esc(point)}</NAME>", f"\t<JUCTYPE>{kind}</JUCTYPE>",
       "\t<HARDLIMIT>0</HARDLIMIT>", "\t<SOFTLIMIT>0</SOFTLIMIT>"]
if kind != "local":
    out += [f"\t<BASICAUTH>{basicauth}</BASICAUTH>", f"\t<CLIENTID>{clientid}</CLIENTID>"]
out += [f"\t<{f}/>" for f in flags]
out += [f"\t<{k}>{esc(v)}</{k}>" for k, v in elements]
for s in servers:
    out.append(f"\t<UUID>{uuid.uuid4()}</UUID>")
    if kind in ("tcpproxy", "sslproxy"):
        ph, pp = (s["proxy"] or "null:0").rsplit(":", 1)
        out += [f"\t<TCPHOST>{ph}</TCPHOST>", f"\t<TCPPORT>{pp}</TCPPORT>"]
    out += [f"\t<HOST>{s['host']}</HOST>", f"\t<PORT>{s['port']}</PORT>",
            f"\t<VIRTHOSTNM>{esc(s['vhost'])}</VIRTHOSTNM>", f"\t<SERVERDN>{esc(s['dn'])}</SERVERDN>",
            "\t<URLQC>null</URLQC>"]
    if s.get("https"):
        out.append(f"\t<MUTUALSSLPORT>{s['https']}</MUTUALSSLPORT>")
    if s.get("httpsvhost"):
        out.append(f"\t<MUTUALSSLVIRTHOSTNM>{esc(s['httpsvhost'])}</MUTUALSSLVIRTHOSTNM>")
    out += [f"\t<OPERATIONALMODE>{s['mode']}</OPERATIONALMODE>", "\t<WHENTHROTTLED>0</WHENTHROTTLED>"]
out.append("</JUNCTION>")
name = base64.b64encode(point.encode()).decode().replace("/", "-") + ".xml"
path = os.path.join(db, name)
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
with os.fdopen(fd, "w") as f:
    f.write("\n".join(out) + "\n")
# The database's account (the daemon's, in a root laid out by root) reads and rewrites it.
st = os.stat(db)
os.chown(path, st.st_uid, st.st_gid)
PY
}
