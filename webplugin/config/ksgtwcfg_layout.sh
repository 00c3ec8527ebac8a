#!/usr/bin/env bash
# Lays out an install root on which the plug-in's configuration programs ksgtwcfg-cl and
# ksgtwcfg run, beside the built programs:
#   webplugin/config/ksgtwcfg_layout.sh ROOT [BUILD]
# BUILD is the build tree (default $KS_BUILD_DIR, else build/ at the top of the tree). ROOT is
# both the plug-in's and the runtime's root. It gets:
#   bin/       copies of ksgtwcfg-cl, ksgtwcfg and the service supervisor ks-svcsup (the programs
#              run the supervisor installed beside them), of the authorization server kswebgtw,
#              the IIS stand-in's appcmd and the plug-in's modules
#   plugin/lib/ksgtw-iis7.so   the IIS module: the installed web-server plug-in
# Programs are copied, as an installation holds them: nothing done to the root reaches the
# build tree.
#   etc/       kswebgtw.conf.template; ks.conf naming the policy domain "Default"; the registry
#              ks-registry.conf, whose administrator sec_master (in kq-admin) has a password
#              drawn here, kept owner-only in admin.pw; the policy ks-policy.conf; the
#              obfuscation key named by ks-settings.conf; sites.xml, the IIS stand-in's metabase
#              with the site "Default Web Site" (its documents in www/)
#   log/ db/ keytab/ www/ nls/ (the build's code-set tables and the page templates)
#   env.sh     sets KS_INSTALL_ROOT and KS_IIS_SITE_FILE for the programs, puts bin/ first on
#              the PATH (and unsets KS_SETTINGS_FILE, so that the root's settings file is the
#              one read)
# A root laid out before is laid out again; its password and key are kept.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
. "$src/scripts/layout_secrets.sh"
root=${1:?usage: ksgtwcfg_layout.sh ROOT [BUILD]}
build=${2:-${KS_BUILD_DIR:-$src/build}}
case $root in /*) ;; *) root=$PWD/$root ;; esac
case $build in /*) ;; *) build=$src/$build ;; esac
require_built "$build" webplugin/config/ksgtwcfg-cl webplugin/config/ksgtwcfg \
  platform/svcmgr/ks-svcsup programs/kswebgtw/kswebgtw programs/iis-standin/appcmd \
  webplugin/plugin/iis/module/ksgtw-iis7.so

mkdir -p "$root"/{bin,etc,log,db,keytab,www,plugin/lib,nls/html}
# The modules are those that kswebgtw loads from bin/ (the template names the Basic login's).
shopt -s nullglob
modules=("$build"/webplugin/proxy/module/modules/*/ksgtw-*-module.so)
shopt -u nullglob
rm -f "$root/bin/kswebgtw" "$root/bin/appcmd" "$root/plugin/lib/ksgtw-iis7.so"
cp "$build/webplugin/config/ksgtwcfg-cl" "$build/webplugin/config/ksgtwcfg" \
  "$build/platform/svcmgr/ks-svcsup" "$build/programs/kswebgtw/kswebgtw" \
  "$build/programs/iis-standin/appcmd" "${modules[@]}" "$root/bin/"
cp "$build/webplugin/plugin/iis/module/ksgtw-iis7.so" "$root/plugin/lib/"
link_build "$root" nls/NQS "$build/root/nls/NQS"
rm -rf "$root/nls/html/C"
cp -r "$src/data/html/C" "$root/nls/html/C"
printf '<html><body>Default Web Site</body></html>\n' >"$root/www/index.html"

cp "$src/data/kswebgtw/kswebgtw.conf.template" "$root/etc/"
printf '[ssl]\nssl-local-domain = Default\n' >"$root/etc/ks.conf"

# The administrator's password, drawn for this root, is known only to admin.pw and, hashed,
# to the registry (owner-only, as every file of the root that holds a secret or a hash).
draw_password_file "$root/etc/admin.pw"
hash=$(registry_password_hash "$root/etc/admin.pw")
rm -f "$root/etc/ks-registry.conf"
(umask 077 && cat >"$root/etc/ks-registry.conf") <<REG
[user:sec_master]
dn = cn=sec_master,o=example
password = $hash
group = kq-admin
[group:kq-admin]
dn = cn=kq-admin,o=example
[group:SecurityGroup]
dn = cn=SecurityGroup,o=example
REG
cat >"$root/etc/ks-policy.conf" <<'POL'
[acl:default-management]
group:kq-admin = Tmdbsv
[acl:default-root]
any-other = T
[object:/]
acl = default-root
[object:/Management]
acl = default-management
POL
# The key that the server's stash and the sealed entries are sealed under.
draw_key_file "$root/etc/obfuscation.key"
printf '[ksz]\nobfuscation-key-file = %s\n' "$root/etc/obfuscation.key" >"$root/etc/ks-settings.conf"

# The IIS stand-in's metabase: one site whose workers run as this user, no module yet.
cat >"$root/etc/sites.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<metabase>
  <node class="IIsComputer" name="LocalHost">
    <node class="IIsWebService" name="W3SVC">
      <node class="IIsApplicationPools" name="AppPools">
        <node class="IIsApplicationPool" name="DefaultAppPool">
          <property name="WAMUserName" type="string" value="$(id -un)"/>
        </node>
      </node>
      <node class="IIsWebServer" name="1">
        <property name="ServerComment" type="string" value="Default Web Site"/>
        <property name="ServerBindings" type="list"><item value=":80:"/></property>
        <node class="IIsWebVirtualDir" name="Root">
          <property name="Path" type="string" value="$root/www"/>
        </node>
      </node>
    </node>
    <node class="IIsGlobalModules" name="GlobalModules"/>
  </node>
</metabase>
XML

# The root's own settings file holds what the programs need.
cat >"$root/env.sh" <<ENV
export KS_INSTALL_ROOT='$root'
export KS_IIS_SITE_FILE='$root/etc/sites.xml'
export PATH='$root/bin':"\$PATH"
unset KS_SETTINGS_FILE
ENV
