#!/usr/bin/env bash
# One EAI application behind both forms: apache2's CGI login application (tests/kswebgtw/
# eai_lib.sh) behind vexgardd's junction /eapp, its [eai] header names set to the plug-in
# module's defaults, and behind kswebgtw's forwarding handler; both under one PAC key file.
# The same trigger answers (a user with a level, a PAC) log alice in at both; a changed PAC at
# neither.
#   junction_eai_interop_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/integration/junction_test_lib.sh"
. "$src/tests/kswebgtw/eai_lib.sh"
channel=kseaiio.$$
eai_server= eai_host=
interop_cleanup() {
  [ -z "$eai_server" ] || peer_stop "$eai_server"
  if [ -n "$eai_host" ]; then
    kill -TERM "$eai_host" 2>/dev/null
    curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$eai_port/"
    wait "$eai_host" 2>/dev/null
  fi
  rm -f /dev/shm/ksgtw.*":$channel:"*
  jt_cleanup
}
trap interop_cleanup EXIT

jt_init vexgard_jct_eai_interop
chmod 755 "$root"  # apache2's CGI user reads the application below it
printf '[pac-keys]\nk1 = %s\n' "$(openssl rand -hex 32)" >"$root/pac.keys"
export KS_KSAUTHZN_PAC_KEY_FILE=$root/pac.keys
eai_app_start "$root/app"; rc=$?
[ -z "${eai_app_pid:-}" ] || jt_peer "$eai_app_pid"
[ "$rc" -eq 0 ] || exit 1

jt_conf eai eai-auth both
jt_conf authentication-mechanisms ext-auth-interface built-in
jt_conf eai eai-user-id-header vr-eai-user-id
jt_conf eai eai-pac-header vr-eai-pac
jt_conf eai eai-pac-svc-header vr-eai-pac-svc
jt_conf eai eai-auth-level-header vr-eai-auth-level
jt_conf eai eai-xattrs-header vr-eai-xatts
jt_conf eai eai-redir-url-header vr-eai-redir-url
jt_conf eai eai-session-id-header vr-eai-session-id
jt_conf eai eai-flags-header vr-eai-flags
jt_conf eai-trigger-urls eapp /eapp/eai/*
# Level 2 exists at the daemon too (the plug-in's levels come from the credential).
sed -i 's/^level = password$/&\nlevel = ext-auth-interface/' "$conf"
jct_file "$jdb" /eapp tcp "server=127.0.0.1:$eai_app_port"
jt_start
eai_plugin_start "$root/plugin" "$eai_app_port" "$channel" || exit 1

pac=$("$build/tests/kswebgtw/eai_make_pac" alice)
[ -n "$pac" ] || { echo "no PAC"; exit 1; }
mid=$(( ${#pac} / 2 ))
c=${pac:$mid:1}; [ "$c" = A ] && r=B || r=A
changed=${pac:0:$mid}$r${pac:$((mid + 1))}

# through CLIENT HEADERS...: "vexgardd plug-in", 1 where alice is logged in, once the trigger
# answers with those headers; the plug-in's client is the loopback address CLIENT.
through() {
  local client=$1; shift
  eai_trigger "$root/app" "$@"
  rm -f "$root/vx.jar" "$root/gtw.jar"
  jt_get /eapp/eai/login.cgi -c "$root/vx.jar" -b "$root/vx.jar" >/dev/null
  local vx=0
  grep -q 'logged in as alice' "$root/body" && vx=1
  # The plug-in: a protected page, the login and back, as a client of its own address.
  local gtw
  gtw=$(curl -s --max-time 10 -L --interface "$client" \
    --connect-to "www.example:80:127.0.0.1:$eai_port" -b "$root/gtw.jar" -c "$root/gtw.jar" \
    -o "$root/gtw.body" -w '%{http_code}' "http://www.example/app/echo.cgi")
  [ "$gtw" = 200 ] && grep -q '^method=\[GET\]' "$root/gtw.body" && gtw=1 || gtw=0
  echo "$vx $gtw"
}
check "user and level: alice at both" "1 1" "$(through 127.0.0.2 'vr-eai-user-id: alice' 'vr-eai-auth-level: 2')"
check "PAC: alice at both" "1 1" "$(through 127.0.0.3 "vr-eai-pac: $pac")"
check "changed PAC: at neither" "0 0" "$(through 127.0.0.4 "vr-eai-pac: $changed")"
jt_stop
jt_finish
