#!/usr/bin/env bash
# Every layout that keeps a root across runs, laid out from one build and then again from
# another (two symbolic-link farms of the build stand for them): afterwards no file or link of
# the root names the first build, the layout's own entries (the plug-in's module directories and
# IIS module, the daemon, its libraries, the code-set tables) name the second, the user's edits
# of the other entries are kept, and the second run names each entry it changed (a third run
# names none).
#   layout_build_paths_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
base=$(mktemp -d /tmp/layout_build_paths.XXXXXX)
chmod 711 "$base"  # the layout made as root runs its daemon as an account that passes through
failures=0
trap 'rm -rf "$base"' EXIT
check() {  # name expected actual
  if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected '$2', got '$3'"; failures=$((failures + 1)); fi
}
for farm in first second; do
  mkdir "$base/$farm"
  for entry in "$build"/*; do ln -s "$entry" "$base/$farm/"; done
done
first=$base/first second=$base/second
# The files and links of a root that name a build: "PATH" for a file whose text names it,
# "PATH -> TARGET" for a link into it.
names() {  # root build
  (cd "$1" && grep -rlIF -- "$2/" . | sort
   find . -type l -lname "$2/*" -printf '%p -> %l\n' | sort)
}
# The lines of a run's output that name a changed entry.
changed() { grep -c ' now names \|(it was \| removed: ' "$1"; }

# layout NAME ROOT COMMAND...: runs the command (with @BUILD@ as the build) from the first build,
# applies the user's edits (edit_NAME ROOT), runs it from the second and checks the root.
layout() {
  local name=$1 root=$2
  shift 2
  "${@//@BUILD@/$first}" >"$base/$name.1" 2>&1 || { echo "FAIL $name: the first run"; cat "$base/$name.1"; failures=$((failures + 1)); return; }
  check "$name: the first run names the first build" 1 "$([ -n "$(names "$root" "$first")" ] && echo 1)"
  "edit_$name" "$root"
  "${@//@BUILD@/$second}" >"$base/$name.2" 2>&1 || { echo "FAIL $name: the second run"; cat "$base/$name.2"; failures=$((failures + 1)); return; }
  check "$name: nothing names the first build after the second run" "" "$(names "$root" "$first")"
  check "$name: the second run names each entry it changed" "$want_changed" "$(changed "$base/$name.2")"
  "${@//@BUILD@/$second}" >"$base/$name.3" 2>&1
  check "$name: a third run changes nothing" 0 "$(changed "$base/$name.3")"
  "kept_$name" "$root"
}

# The plug-in's demonstration root: the operator's realm and a module directory of their own;
# the unprotected site over the protected site's directory, as an earlier layout had it.
edit_plugin() {
  sed -i -e 's/^basic-auth-realm = Demo$/basic-auth-realm = Mine/' -e 's|^path = .*|&,/opt/mine|' \
    "$1/etc/kswebgtw.conf"
  sed -i "s|value=\"$1/open\"|value=\"$1/www\"|" "$1/etc/sites.xml"
}
kept_plugin() {
  check "plugin: the user's realm is kept" 1 "$(grep -c '^basic-auth-realm = Mine$' "$1/etc/kswebgtw.conf")"
  check "plugin: [module-mgr] path: the second build's modules, then the user's directory" \
    "path = $second/webplugin/proxy/module/modules/ba,$second/webplugin/proxy/module/modules/unauth,/opt/mine" \
    "$(grep '^path = ' "$1/etc/kswebgtw.conf")"
  check "plugin: the site file's IIS module is the second build's" 1 \
    "$(grep -c "value=\"$second/webplugin/plugin/iis/module/ksgtw-iis7.so\"" "$1/etc/sites.xml")"
  check "plugin: the unprotected site has its own directory again" "1 1" \
    "$(grep -c "value=\"$1/open\"" "$1/etc/sites.xml") $(grep -c "value=\"$1/www\"" "$1/etc/sites.xml")"
}
# nls/NQS, the two module directories, the IIS module and the unprotected site's directory.
want_changed=5
layout plugin "$base/plugin" "$src/scripts/demo-plugin-layout.sh" "$base/plugin" @BUILD@ layout.$$

# The reverse proxy's root (scripts/demo's): the operator's worker threads.
port=$("$src/scripts/free_port")
edit_vexgard() { sed -i 's/^worker-threads = .*/worker-threads = 7/' "$1/etc/vexgardd-default.conf"; }
kept_vexgard() {
  check "vexgard: the user's worker threads are kept" 1 \
    "$(grep -c '^worker-threads = 7$' "$1/etc/vexgardd-default.conf")"
  check "vexgard: the daemon is the second build's" "$second/programs/vexgardd/vexgardd" \
    "$(readlink "$1/bin/vexgardd")"
}
# bin/vexgardd, lib/libvxadmin.so, nls/NQS and, when built, lib/ssomint.so.
want_changed=$((3 + $([ -e "$build/webruntime/authn/modules/ssoauthn/ssomint.so" ] && echo 1 || echo 0)))
layout vexgard "$base/vexgard" "$src/scripts/vexgard_layout.sh" "$base/vexgard" "$port" 0 @BUILD@

# The configuration programs' roots (laid out again each run: the code-set tables' link).
edit_ksgtwcfg() { :; }
kept_ksgtwcfg() { :; }
edit_vrwebcfgwin() { :; }
kept_vrwebcfgwin() { :; }
want_changed=1
layout ksgtwcfg "$base/ksgtwcfg" "$src/webplugin/config/ksgtwcfg_layout.sh" "$base/ksgtwcfg" @BUILD@
layout vrwebcfgwin "$base/vrwebcfgwin" "$src/reverseproxy/config/vrwebcfgwin_layout.sh" "$base/vrwebcfgwin" @BUILD@

if [ "$failures" -ne 0 ]; then
  for f in "$base"/*.[123]; do sed "s|^|${f##*/}: |" "$f"; done
  exit 1
fi
echo "all checks passed"
