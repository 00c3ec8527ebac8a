#!/usr/bin/env bash
# Lays out an installation on which the reverse proxy's instance configuration program
# vrwebcfgwin runs, beside the built programs:
#   reverseproxy/config/vrwebcfgwin_layout.sh ROOT [BUILD]
# BUILD is the build tree (default $KS_BUILD_DIR, else build/ at the top of the tree). ROOT is
# both the installation and the runtime's root. It gets:
#   bin/       copies of vrwebcfgwin, the server vexgardd, the service supervisor ks-svcsup and
#              vrldapsearch; sbin/brxsslcfg (the policy server's ping); lib/libvxadmin.so
#              (programs are copied, as an installation holds them: nothing done to the root
#              reaches the build tree)
#   etc/       the templates a run copies (vexgardd.conf.template with the server's account,
#              below, routing.template, ksinfo-ksweb.lst.template, vrwebbackup.lst.template); the
#              runtime's ks.conf (a file registry, the policy server on localhost) and ldap.conf;
#              the registry ks-registry.conf, whose administrator zer_orozid (in kq-admin) has a
#              password drawn here, kept owner-only in ROOT/admin.pw (outside
#              etc/, whose files an instance's file cat reads); the policy ks-policy.conf; the
#              obfuscation key named by ks-settings.conf
#   html.kelvani/docs and html.kelvani/lib (the pages a new instance gets), log/, db/, nls/
#   env.sh     sets KS_INSTALL_ROOT for the program (and unsets KS_SETTINGS_FILE, so that the
#              root's settings file is the one read)
# A root laid out before is laid out again; its password and key are kept.
# An instance's server binds its ports as the user it is started as, then runs as [server]
# unix-user and unix-group, which the template gets as scripts/vexgard_layout.sh chooses them:
# the account KS_UNIX_USER names (KS_UNIX_GROUP, or that account's own group), by default the
# user laying out, or nobody (group nogroup) when that is root; root only when KS_UNIX_USER
# names it. Laid out as root for another account, the root is that account's group's to pass
# through and the installation's files that a server reads after it has left root (the
# registry, the obfuscation key) are that account's, owner-only; vrwebcfgwin, run as root,
# gives the account each instance's own files as it makes the instance.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
. "$src/scripts/layout_secrets.sh"
inst=${1:?usage: vrwebcfgwin_layout.sh ROOT [BUILD]}
build=${2:-${KS_BUILD_DIR:-$src/build}}
case $inst in /*) ;; *) inst=$PWD/$inst ;; esac
case $build in /*) ;; *) build=$src/$build ;; esac
unix_account
require_built "$build" reverseproxy/vrwebcfgwin programs/vexgardd/vexgardd platform/svcmgr/ks-svcsup \
  reverseproxy/vrldapsearch reverseproxy/brxsslcfg webruntime/vxadmin/libvxadmin.so

mkdir -p "$inst"/{etc,log,db,bin,sbin,lib,nls} "$inst/html.kelvani/docs/icons" \
  "$inst/html.kelvani/docs/pics" "$inst/html.kelvani/lib"
sed -e "s/^unix-user = ksweb$/unix-user = $unix_user/" -e "s/^unix-group = ksweb$/unix-group = $unix_group/" \
  "$src/data/vexgardd/vexgardd.conf.template" >"$inst/etc/vexgardd.conf.template"
cp "$src/data/vexgardd/routing" "$inst/etc/routing.template"
printf 'etc/vexgardd-<instance>.conf www-<instance>\nlog/\n' >"$inst/etc/ksinfo-ksweb.lst.template"
printf 'www-<instance>/jct\n' >"$inst/etc/vrwebbackup.lst.template"
cp "$src/data/vexgardd/docs/index.html" "$inst/html.kelvani/docs/"
printf 'GIF89a' >"$inst/html.kelvani/docs/icons/logo.gif"
printf 'GIF89a' >"$inst/html.kelvani/docs/pics/back.gif"
rm -rf "$inst/html.kelvani/lib/html"
cp -r "$src/data/html" "$inst/html.kelvani/lib/html"
cp -r "$src/data/vexgardd/mgt-pages/." "$inst/html.kelvani/lib/html/"
rm -f "$inst"/bin/{vrwebcfgwin,vexgardd,ks-svcsup,vrldapsearch} "$inst/sbin/brxsslcfg" \
  "$inst/lib/libvxadmin.so"
cp "$build/reverseproxy/vrwebcfgwin" "$build/programs/vexgardd/vexgardd" \
  "$build/platform/svcmgr/ks-svcsup" "$build/reverseproxy/vrldapsearch" "$inst/bin/"
cp "$build/reverseproxy/brxsslcfg" "$inst/sbin/"
cp "$build/webruntime/vxadmin/libvxadmin.so" "$inst/lib/"
link_build "$inst" nls/NQS "$build/root/nls/NQS"
printf '[ksrte]\nuser-reg-type = file\n[manager]\nmaster-host = localhost\nmaster-port = 7135\n' \
  >"$inst/etc/ks.conf"
printf '[ldap]\nhost = 127.0.0.1\n' >"$inst/etc/ldap.conf"

# The administrator's password, drawn for this root, is known only to admin.pw and, hashed,
# to the registry (owner-only, as every file of the root that holds a secret or a hash).
draw_password_file "$inst/admin.pw"
hash=$(registry_password_hash "$inst/admin.pw")
rm -f "$inst/etc/ks-registry.conf"
(umask 077 && cat >"$inst/etc/ks-registry.conf") <<EOF
[user:zer_orozid]
password = $hash
group = kq-admin
[group:kq-admin]
dn = cn=kq-admin,o=example
[group:securitygroup]
[group:vexgard-servers]
[group:divarud-servers]
[group:kqacld-servers]
dn = cn=kqacld-servers,ou=groups,o=example
EOF
cat >"$inst/etc/ks-policy.conf" <<'EOF'
[action-groups]
primary = TrmxldcsbvagWBRNMp
[acl:default-root]
any-other = T
unauthenticated = T
[acl:default-management]
group:kq-admin = Tmdbsv
any-other = T
[object:/]
acl = default-root
[object:/Management]
acl = default-management
EOF
draw_key_file "$inst/etc/obfuscation.key"
chmod 600 "$inst/etc/obfuscation.key"
printf '[ksz]\nobfuscation-key-file = %s\n' "$inst/etc/obfuscation.key" >"$inst/etc/ks-settings.conf"

# The server's account has the registry and the key (root's changes keep their owner) and
# passes through the root.
if [ "$(id -u)" = 0 ] && [ "$unix_uid" != 0 ]; then
  chown "$unix_user:$unix_group" "$inst/etc/ks-registry.conf" "$inst/etc/obfuscation.key"
  chgrp "$unix_group" "$inst"
  chmod g+x "$inst"
  account_reaches "$inst" "$inst/etc/ks-registry.conf"
fi

cat >"$inst/env.sh" <<ENV
export KS_INSTALL_ROOT='$inst'
unset KS_SETTINGS_FILE
ENV
