#!/usr/bin/env bash
# scripts/demo plugin as a user runs it, its port chosen by KSGTW_HTTP_PORT: every curl
# command it prints is run as printed and gets what the demo says (the challenge, alice's page,
# the challenge again, the denial's error page with 403, the unprotected site), the ksadmin
# command it prints answers with kswebgtw's help, kswebgtw logs no error or warning, and the
# run writes nothing outside its root: its servers run with the root as their install root and
# hold no file or socket open elsewhere (the build's default install root among them), nothing
# appears in its temporary directory, no object of its channel is left after Ctrl-C. A second
# run on the same root keeps the user's edits of kswebgtw.conf, the registry and the policy,
# says so, and serves by them.
#   kswebgtw_demo_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/integration/demo_test_lib.sh"
base=$(mktemp -d /tmp/kswebgtw_demo_test.XXXXXX)
root=$base/root
failures=0
demo=-1
cleanup() {
  if [ "$demo" -gt 0 ]; then kill -INT "$demo" 2>/dev/null; wait "$demo" 2>/dev/null; fi
  rm -rf "$base"
}
trap cleanup EXIT
check() {  # name expected actual
  if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected '$2', got '$3'"; failures=$((failures + 1)); fi
}
title() { sed -n 's:.*<title>\(.*\)</title>.*:\1:p' "$1" | head -1; }
held_outside() {  # pid: the files and bound sockets the process holds open outside the root
  local fd target inode
  # (what this test got from its caller, such as ctest's log, is passed down to the demo)
  for fd in /proc/"$1"/fd/*; do
    [ "$(readlink "$fd")" = "$(readlink "/proc/$$/fd/${fd##*/}" 2>/dev/null)" ] && continue
    target=$(readlink "$fd") || continue
    case $target in
      socket:\[*\])
        inode=${target#socket:[}
        awk -v i="${inode%]}" '$7 == i && NF >= 8 {print $8}' /proc/net/unix ;;
      /*) echo "$target" ;;
    esac
  done | grep -v -e "^$root/" -e '^/dev/' | sort -u
}

mkdir -p "$base/tmp"
port=$("$src/scripts/free_port")
# The demo on the root and port, its output into OUT, until it says it runs.
start_demo() {  # out
  # (A background job starts with SIGINT ignored; the demo gets it back as at a terminal.)
  KS_DEMO_ROOT=$root KS_BUILD_DIR=$build KSGTW_HTTP_PORT=$port TMPDIR=$base/tmp \
    env --default-signal=INT "$src/scripts/demo" plugin >"$1" 2>&1 &
  demo=$!
  demo_wait "$1" "$demo" 15
}
start_demo "$base/demo.out"
check "the demo runs" 1 "$(grep -c 'are running; plug-in root' "$base/demo.out")"
check "the stand-in listens on KSGTW_HTTP_PORT" 1 "$(grep -c "^  curl -i http://127.0.0.1:$port/ " "$base/demo.out")"

# The printed curl commands, without the notes after "#".
mapfile -t commands < <(sed -n 's/^  \(curl [^#]*[^# ]\) *#.*$/\1/p' "$base/demo.out")
# What each one gets, in order: the HTTP status, then the page's title or a text of the body.
expected=(
  "401 -"
  "200 Welcome"
  "401 -"
  "403 Request failed"
  "200 Welcome"
)
check "the demo prints its curl commands" "${#expected[@]}" "${#commands[@]}"
i=0
for cmd in "${commands[@]}"; do
  body=$base/body.$i heads=$base/heads.$i
  code=$(eval "$cmd -sS --max-time 10 -o '$body' -D '$heads' -w '%{http_code}'" 2>"$base/err.$i" | tail -1)
  want=${expected[$i]:-"? ?"}
  check "$cmd: status" "${want%% *}" "$code"
  if [ "${want#* }" != - ]; then
    check "$cmd: page" "${want#* }" "$( (title "$body"; sed -n 's:.*<h1>\(.*\)</h1>.*:\1:p' "$body") | head -1)"
  fi
  case $i in
    0|2) check "$cmd: the challenge" 1 "$(grep -c '^WWW-Authenticate: basic realm=Demo' "$heads")" ;;
    3) check "$cmd: the denial's code on the page" 1 "$(grep -c 'Error 0x35F02120' "$body")" ;;
  esac
  i=$((i + 1))
done

# The printed ksadmin command, run as printed, alice's password on its standard input.
admin=$(sed -n 's/^  \((\. .*ksadmin .*)\)$/\1/p' "$base/demo.out")
check "the demo prints a ksadmin command" 1 "$([ -n "$admin" ] && echo 1)"
out=$(eval "$admin" <<<secret 2>&1)
check "the ksadmin command: exit 0" 0 "$?"
check "the ksadmin command: kswebgtw's help" 1 "$(grep -c '^	server listtasks kswebgtw-demo$' <<<"$out")"

check "kswebgtw logs no error or warning" 0 \
  "$(grep -cE ' (ERROR|WARNING) |^[A-Z]{5}[0-9]{4}[EW] ' "$root/log/kswebgtw.out")"
check "the IIS module logs no error or warning" 0 \
  "$(grep -cE ' (ERROR|WARNING) ' "$root/log/msg__kswebgtw-iis.log")"
check "the administration socket is under the root" 1 \
  "$(ls "$root/var/ksadminapi/servers" 2>/dev/null | grep -c '^kswebgtw-demo.sock$')"
read -r server host < <(sed -n 's/^kswebgtw (PID \([0-9]*\)) and the web-server stand-in (PID \([0-9]*\)).*/\1 \2/p' "$base/demo.out")
for p in "kswebgtw ${server:-0}" "the stand-in ${host:-0}"; do
  check "${p% *}: the root is its install root" "KS_INSTALL_ROOT=$root" \
    "$(tr '\0' '\n' <"/proc/${p##* }/environ" 2>/dev/null | grep '^KS_INSTALL_ROOT=')"
  check "${p% *}: no file or socket open outside the root" "" "$(held_outside "${p##* }")"
done

# Ctrl-C: the demo ends with status 0 and leaves no object of its channel.
stop_demo() {  # name of the run
  local channel
  channel=$(sed -n 's/^kswebgtw: serving on \([^ ]*\) .*/\1/p' "$root/log/kswebgtw.out")
  kill -INT "$demo"
  wait "$demo"
  check "$1Ctrl-C stops the demo" 0 "$?"
  demo=-1
  check "$1no object of its channel left" 0 "$(ls /dev/shm | grep -cF ":$channel:")"
}
stop_demo ""
check "nothing in its temporary directory" "" "$(ls -A "$base/tmp")"

# The user's edits between the runs: the realm of kswebgtw.conf, a note in it, /private given
# to alice too, a user added to the registry.
sed -i 's/^basic-auth-realm = Demo$/basic-auth-realm = Kept/' "$root/etc/kswebgtw.conf"
printf '# kept: my note\n' >>"$root/etc/kswebgtw.conf"
sed -i 's/^\[acl:private\]$/&\nuser:alice = Tr/' "$root/etc/policy.conf"
printf '\n[user:carol]\ndn = cn=carol,o=example\n' >>"$root/etc/registry.conf"
sums() { sha256sum "$root"/etc/{kswebgtw,policy,registry}.conf; }
before=$(sums)
start_demo "$base/demo.2.out"
check "run 2: the demo runs" 1 "$(grep -c 'are running; plug-in root' "$base/demo.2.out")"
check "run 2: the edited files are kept" "$before" "$(sums)"
check "run 2: the demo says which files it kept" 1 \
  "$(grep -c '^demo-plugin-layout.sh: kept the files .*etc/policy.conf etc/registry.conf etc/kswebgtw.conf' "$base/demo.2.out")"
code=$(curl -s -o /dev/null -D "$base/heads.2" -w '%{http_code}' --max-time 10 "http://127.0.0.1:$port/")
check "run 2: the kept realm in the challenge" "401 1" \
  "$code $(grep -c '^WWW-Authenticate: basic realm=Kept' "$base/heads.2")"
check "run 2: the kept policy gives alice /private" 200 \
  "$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 -u alice:secret "http://127.0.0.1:$port/private/")"
stop_demo "run 2: "

if [ "$failures" -ne 0 ]; then
  sed 's/^/demo: /' "$base/demo.out"
  sed 's/^/demo, run 2: /' "$base/demo.2.out" 2>/dev/null
  sed 's/^/kswebgtw: /' "$root/log/kswebgtw.out"
  exit 1
fi
echo "all passed"
