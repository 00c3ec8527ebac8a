#!/usr/bin/env bash
# The administration tasks of kswebgtw through ksadmin, on the demonstration's plug-in root
# behind the IIS module in the web-server stand-in, curl logging joe in:
#   www.example    Basic logins (sessions by the Authorization header)
#   forms.example  forms logins with cookie sessions
# The administrator "admin" may administer forms.example ("s" on its branch) but not
# www.example. Help and the task list; "terminate all_sessions" over both hosts and with
# -vhost; "terminate session" by the session cookie's id, its annotated forms and bad ids;
# the object space of forms.example's document root (an apache-type branch) and of
# www.example (an iis branch) through ksgtw-iis-ls over the stand-in's site file, which
# "webadmin" may browse.
#   kswebgtw_admin_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
channel=kswadmin.$$
root=$(mktemp -d /tmp/kswebgtw_admin.XXXXXX)
failures=0
server=-1 host=-1

cleanup() {
  [ "$server" -gt 0 ] && kill -TERM "$server" 2>/dev/null && wait "$server"
  if [ "$host" -gt 0 ]; then kill -TERM "$host" 2>/dev/null; wait "$host"; fi
  rm -f /dev/shm/ksgtw.*":$channel:"*
  [ -n "${KS_TEST_KEEP:-}" ] || rm -rf "$root"
}
trap cleanup EXIT

check() {  # name expected actual
  if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected '$2', got '$3'"; failures=$((failures + 1)); fi
}
ask() {  # host path [curl options...]: the status; head and body in $root/head, $root/body
  local h=$1 path=$2; shift 2
  curl -s --max-time 10 -D "$root/head" -o "$root/body" -w '%{http_code}' -H "Host: $h" "$@" \
    "http://127.0.0.1:$port$path"
}
login_page() { grep -c 'name="username"' "$root/body"; }
# A forms login of joe: the session cookie ("GTWTESTSESSION=<id>").
forms_login() {  # [curl options...]
  ask forms.example /qvmslogin.form -d 'username=joe&password=secret' "$@" >/dev/null
  sed -n 's/^Set-Cookie: \(GTWTESTSESSION=[^;]*\).*/\1/p' "$root/head" | tr -d '\r'
}
# One administration request as admin: ksadmin's output in $root/out, its exit status echoed.
ka() {
  "$build/programs/ksadmin/ksadmin" -u "${ADMIN:-admin}" -P "$root/pw" server "$@" \
    >"$root/out" 2>&1
  echo $?
}
task() { ka task "$gtwname" "$1"; }
ka_object() {  # list|show OBJECT
  "$build/programs/ksadmin/ksadmin" -u "${ADMIN:-admin}" -P "$root/pw" object "$1" "$gtwname" "$2" \
    >"$root/out" 2>&1
  echo $?
}
errcode() { sed -n 's/^vx-admin-errcode: //p' "$root/out"; }
text() { grep -v '^vx-admin-errcode: ' "$root/out"; }
pct() { python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"; }

"$src/scripts/demo-plugin-layout.sh" "$root" "$build" "$channel"
. "$root/env.sh"
export KS_INSTALL_ROOT=$root KS_KSIRA_CHECK_SECONDS=0
gtwname=$(sed -n 's/^azn-server-name = //p' "$root/etc/kswebgtw.conf")

# joe and admin, both with the password "secret"; admin administers forms.example alone.
hash=$(sed -n 's/^password = //p' "$root/etc/registry.conf" | head -1)
for u in joe:77 admin:88 webadmin:99; do
  printf '\n[user:%s]\ndn = cn=%s,o=example\nuuid = 11111111-2222-4333-8444-5555555555%s\npassword = %s\n' \
    "${u%:*}" "${u%:*}" "${u#*:}" "$hash" >>"$root/etc/registry.conf"
done
printf '\n[acl:admin-forms]\nuser:admin = Trs\nany-other = Tr\nunauthenticated = T\n\n[object:/KSWebGTW/forms.example]\nacl = admin-forms\n' \
  >>"$root/etc/policy.conf"
printf '\n[acl:admin-www]\nuser:webadmin = Trs\nany-other = Tr\nunauthenticated = T\n\n[object:/KSWebGTW/www.example]\nacl = admin-www\n' \
  >>"$root/etc/policy.conf"
sed -i -e 's/^virtual-host = www.example/&\nvirtual-host = forms.example/' \
  -e 's/^\[modules\]/[forms.example]\nid = forms.example\nprotocols = both\nmodules = cookie-modules\n\n[cookie-modules]\nauthentication = forms\npre-authzn = forms\nsession = scripted\n\n&\nscripted = gtw-scripted-module\nforms = ksgtw-forms-module/' \
  -e "s|^path = .*|&,$build/tests/modules,$build/webplugin/proxy/module/modules/forms|" \
  "$root/etc/kswebgtw.conf"
# (www.example is served by the IIS module, as the demonstration's file says.)
sed -i "s|^\[forms.example\]|&\nweb-server = apache|" "$root/etc/kswebgtw.conf"
printf '\n[apache:/KSWebGTW/forms.example]\ndoc-root = %s\n\n[iis]\nquery-contents = %s\n' "$root/forms.example" \
  "$build/webplugin/proxy/adminsvc/iis/ksgtw-iis-ls" >>"$root/etc/kswebgtw.conf"
export KS_IIS_SITE_FILE=$root/etc/sites.xml
python3 "$src/tests/iis_standin/metabase.py" "$root/etc/sites.xml" add-site forms.example --id 3 --host forms.example
umask 077
printf 'secret\n' >"$root/pw"
umask 022

"$build/programs/kswebgtw/kswebgtw" -foreground >"$root/log/kswebgtw.out" 2>&1 &
server=$!
for _ in $(seq 100); do grep -q "serving on $channel" "$root/log/kswebgtw.out" && break; sleep 0.1; done
grep -q "serving on $channel" "$root/log/kswebgtw.out" || { echo "kswebgtw did not start"; cat "$root/log/kswebgtw.out"; exit 1; }
"$build/programs/iis-standin/iis-standin" "$root/etc/sites.xml" >"$root/port" &
host=$!
for _ in $(seq 50); do [ -s "$root/port" ] && break; sleep 0.1; done
port=$(awk '{print $2}' "$root/port")

# --- help and the task list ---------------------------------------------------------------
for h in help HELP h; do
  check "'$h': the general help" "0 0x0 2" "$(task "$h") $(errcode) $(grep -c "	server .* $gtwname" "$root/out")"
done
check "'help xyz': exit" 0 "$(task 'help xyz')"
check "'help xyz': heading" "The command is unknown or incomplete. Try one of:" "$(text | head -1)"
check "'help xyz': tab-indented candidates" "2 2" \
  "$(text | tail -n +2 | grep -c '^	help terminate ') $(text | tail -n +2 | wc -l)"
task 'help terminate all_sessions' >/dev/null
check "'help terminate all_sessions'" \
  "$(printf 'Command:\n\tterminate all_sessions <user-ID> [-vhost <vhost>]\n\nDescription:\n\tTerminates all user sessions for a specified user ID, optionally within a specified virtual host.')" \
  "$(text)"
check "an empty command: not found, and the commands listed" \
  "1 ksadmin: the command line is empty; the commands of '$gtwname': 1" \
  "$(task '') $(grep '^ksadmin:' "$root/out") $(grep -c '^  terminate all_sessions <user-ID> \[-vhost <vhost>\]$' "$root/out")"
check "the task list: the visible usages" "0 terminate all_sessions <user-ID> [-vhost <vhost>]" \
  "$(ka listtasks "$gtwname") $(cat "$root/out")"
printf 'wrong\n' >"$root/pw.bad"
chmod 600 "$root/pw.bad"
check "a wrong password: nothing is sent" 2 \
  "$("$build/programs/ksadmin/ksadmin" -u admin -P "$root/pw.bad" server task "$gtwname" help >"$root/out" 2>&1; echo $?)"

# --- terminate all_sessions ---------------------------------------------------------------
check "joe on www.example" 200 "$(ask www.example / -u joe:secret)"
cookie=$(forms_login)
check "joe on forms.example: a session cookie" 200 "$(ask forms.example / -b "$cookie")"
check "-vhost of no host: 0x35f023e8" "1 0x35f023e8" \
  "$(task 'terminate all_sessions joe -vhost nohost.example') $(errcode)"
check "-vhost differing in case: not found" "1 0x35f023e8" \
  "$(task 'terminate all_sessions joe -vhost FORMS.example') $(errcode)"
check "-vhost of a denied host: 0x35f02034" "1 0x35f02034" \
  "$(task 'terminate all_sessions joe -vhost www.example') $(errcode)"
check "... and nothing ended" "200 0" "$(ask forms.example / -b "$cookie") $(login_page)"
check "all hosts: exit 0" "0 0x0" "$(task 'terminate all_sessions joe') $(errcode)"
check "all hosts: the count, the denied header and the other host" \
  "$(printf 'QLBIC1002I   Number of sessions terminated: 1\nQLBIC1001W   Permission to terminate sessions was denied on the following virtual hosts:\n\twww.example')" \
  "$(text)"
ask forms.example / -b "$cookie" >/dev/null
check "the ended session's cookie meets the login page" 1 "$(login_page)"
check "the denied host's session serves on" 200 "$(ask www.example / -u joe:secret)"
check "nobody left on the permitted host: not logged in" "1 0x35f023e7" \
  "$(task 'term all joe -v forms.example') $(errcode)"

# --- terminate session ---------------------------------------------------------------------
cookie=$(forms_login)
id=${cookie#GTWTESTSESSION=}
own=$(printf '%s' "$gtwname" | base64)
other=$(printf 'another-server' | base64)
check "another server's id: 0x35f02479" "1 0x35f02479" \
  "$(task "term sess $(pct "${other}_$id")") $(errcode)"
check "a badly encoded id: 0x35f023e6" "1 0x35f023e6" "$(task "term sess ab%zz") $(errcode)"
check "an unknown id: 0x35f02180" "1 0x35f02180" "$(task "term sess $(pct "unknown-id")") $(errcode)"
check "... the session still serves" "200 0" "$(ask forms.example / -b "$cookie") $(login_page)"
check "the session's id: ended" "0 0x0" "$(task "term sess $(pct "$id")") $(errcode)"
ask forms.example / -b "$cookie" >/dev/null
check "... its cookie meets the login page" 1 "$(login_page)"
check "... once only" "1 0x35f02180" "$(task "terminate session $(pct "$id")") $(errcode)"
cookie=$(forms_login)
id=${cookie#GTWTESTSESSION=}
check "this server's annotated id: ended" "0 0x0" "$(task "term sess $(pct "${own}_$id")") $(errcode)"
ask forms.example / -b "$cookie" >/dev/null
check "... its cookie meets the login page" 1 "$(login_page)"
cookie=$(forms_login)
id=${cookie#GTWTESTSESSION=}
check "a requester without s on the host: 0x35f02034" "1 0x35f02034" \
  "$(ADMIN=joe task "term sess $(pct "$id")") $(errcode)"
check "... the session still serves" "200 0" "$(ask forms.example / -b "$cookie") $(login_page)"
# A session that may not be ended (a switched user's): a failure, and it still serves.
cookie=$(forms_login -H 'X-Test-Switched-User: yes')
id=${cookie#GTWTESTSESSION=}
check "a switched user's session: 0x35f0254f" "1 0x35f0254f" "$(task "term sess $(pct "$id")") $(errcode)"
check "... the session still serves" "200 0" "$(ask forms.example / -b "$cookie") $(login_page)"

# --- task lines of another server -------------------------------------------------------------
line() { "$build/tests/kswebgtw/admin_task_line" "$1" secret "$gtwname" "$2" >"$root/out" 2>&1; echo $?; }
check "a task line: the reply's lines" "0 To obtain a list of server tasks available on this server issue the command: 2" \
  "$(line admin help) $(head -1 "$root/out") $(grep -c "	server .* $gtwname" "$root/out")"
check "a task line that fails: its status" "1 code: 0x35f023e8" \
  "$(line admin 'terminate all_sessions joe -vhost nohost.example') $(grep '^code:' "$root/out")"
check "a task line of a sender without the permission" "1 code: 0x35f02034" \
  "$(line joe "term sess $(pct "$id")") $(grep '^code:' "$root/out")"

# --- the object space --------------------------------------------------------------------
check "object list of the branch: exit 0" 0 "$(ka_object list /KSWebGTW/forms.example)"
check "... the document root's names" \
  "$(find "$root/forms.example" -mindepth 1 -maxdepth 1 -printf '%f\n' | LC_ALL=C sort)" \
  "$(sed -n 's|^/KSWebGTW/forms.example/\(.*\) [^ ]*$|\1|p' "$root/out" | LC_ALL=C sort)"
check "object show of index.html: a file" 1 \
  "$(ka_object show /KSWebGTW/forms.example/index.html >/dev/null; grep -c "^/KSWebGTW/forms.example/index.html File$" "$root/out")"
check "joe may not browse the branch: exit 1 and the failure's text" "1 1 0" \
  "$(ADMIN=joe ka_object list /KSWebGTW/forms.example) $(grep -c 'QLBIC1344E.*0x35f02034' "$root/out") $(grep -c '^/KSWebGTW/' "$root/out")"

check "the iis branch through ksgtw-iis-ls: the site's names" "0 index.html File private Directory" \
  "$(ADMIN=webadmin ka_object list /KSWebGTW/www.example) $(sed -n 's|^/KSWebGTW/www.example/||p' "$root/out" | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')"

check "the running server is in the registry" 1 \
  "$(ls "$root/var/ksadminapi/servers" | grep -c "^$gtwname.sock$")"
kill -TERM "$server"; wait "$server"; rc=$?; server=-1
check "a stop with the listener serving: exit 0" 0 "$rc"
check "the stop takes the server out of the registry" 0 \
  "$(ls "$root/var/ksadminapi/servers" 2>/dev/null | grep -c "^$gtwname.sock$")"

[ "$failures" -eq 0 ] && echo "all passed" || echo "$failures failed"
[ "$failures" -eq 0 ]
