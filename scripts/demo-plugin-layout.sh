#!/usr/bin/env bash
# Lays out a private plug-in install root for the plug-in form from data/demo/plugin:
#   scripts/demo-plugin-layout.sh ROOT BUILD CHANNEL
# ROOT gets etc/kswebgtw.conf, the policy and the user registry (the demonstration users alice
# and bob, password "secret", each hashed under a salt drawn here; owner-only), the error pages,
# the site file of the web-server stand-in, the sites' pages, an empty log/, the build's
# code-set tables (nls/NQS) and env.sh, which sets the variables kswebgtw, the stand-in and
# ksadmin read: the root as the install root (so that the administration socket and every other
# file of a run stay under it) and as the plug-in root, the registry and policy files; and puts
# the build's kswebgtw, ksadmin and iis-standin first on the PATH (the PATH of cron is
# /usr/bin:/bin).
# Each site has a directory of its own (the protected site www/, the unprotected one open/): no
# site serves the files of another, which its policy does not protect.
# A file that exists is kept as it is (the user may have edited it): a second run on the same
# root lays out only what is missing and names the files it kept. A kept kswebgtw.conf keeps
# the channel it names, not CHANNEL. The build paths in kept files (the modules, the IIS module,
# the code-set tables) are pointed at BUILD, and each one changed is named.
set -euo pipefail
root=$1 build=$2 channel=$3
src=$(cd "$(dirname "$0")/.." && pwd)
demo=$src/data/demo/plugin
. "$src/scripts/layout_secrets.sh"
mkdir -p "$root/etc" "$root/log" "$root/nls/html/C" "$root/www" "$root/open"
cp -rn "$demo/www/." "$root/www/"
cp -rn "$demo/open/." "$root/open/"
cp -rn "$src/data/html/C/." "$root/nls/html/C/"
link_build "$root" nls/NQS "$build/root/nls/NQS"

kept=()
# True, and the file noted as kept, when it exists already.
keep() {  # file
  [ -e "$1" ] || return 1
  kept+=("${1#"$root"/}")
}
keep "$root/etc/policy.conf" || cp "$demo/policy.conf" "$root/etc/"
keep "$root/etc/registry.conf" || (umask 077 && demo_users >"$root/etc/registry.conf")
modules=$build/webplugin/proxy/module/modules/ba,$build/webplugin/proxy/module/modules/unauth
keep "$root/etc/kswebgtw.conf" || sed -e "s|@MODULE_PATH@|$modules|" -e "s|@CHANNEL@|$channel|" \
  "$demo/kswebgtw.conf.in" >"$root/etc/kswebgtw.conf"
keep "$root/etc/sites.xml" ||
  sed -e "s|@MODULE@|$build/webplugin/plugin/iis/module/ksgtw-iis7.so|" -e "s|@ROOT@|$root|g" \
    "$demo/sites.xml.in" >"$root/etc/sites.xml"
# The build paths in the kept files are the layout's own entries: the module directories of
# [module-mgr] path and the IIS module of the site file name this build's, each one changed
# is named, and every other entry stays as the user left it.
python3 - "$root" "$build" <<'PY'
import re, sys
root, build = sys.argv[1:]
def repoint(name, text, rule, where):
    new = rule.sub(lambda m: build + m.group(2) if m.group(1) != build else m.group(0), text)
    for old, now in zip(rule.findall(text), rule.findall(new)):
        if old != now:
            print(f"demo-plugin-layout.sh: {name} {where}: {''.join(now)} (it was {''.join(old)})")
    return new
conf = f"{root}/etc/kswebgtw.conf"
lines, stanza = open(conf).read().split("\n"), None
for i, line in enumerate(lines):
    if line.strip().startswith("["):
        stanza = line.strip()
    elif stanza == "[module-mgr]" and re.match(r"\s*path\s*=", line):
        lines[i] = repoint("etc/kswebgtw.conf", line,
                           re.compile(r"([^,=\s]+?)(/webplugin/proxy/module/modules/[^,\s/]+)"),
                           "[module-mgr] path")
open(conf, "w").write("\n".join(lines))
sites = f"{root}/etc/sites.xml"
text = open(sites).read()
text = repoint("etc/sites.xml", text,
               re.compile(r'(?<=value=")([^"]*?)(/webplugin/plugin/iis/module/ksgtw-iis7\.so)(?=")'),
               "the IIS module")
# An earlier layout gave the unprotected site the protected site's directory www/, which it
# served without a login: it gets its own, open/ (a directory the operator chose stays).
shared = re.compile(r'(value="open\.example"/>.*?<property name="Path" type="string" value=")'
                    + re.escape(f"{root}/www") + r'(")', re.S)
if shared.search(text):
    text = shared.sub(lambda m: m.group(1) + f"{root}/open" + m.group(2), text, count=1)
    print(f"demo-plugin-layout.sh: etc/sites.xml open.example: {root}/open (it was {root}/www)")
open(sites, "w").write(text)
PY
cat > "$root/env.sh" <<ENV
export KS_INSTALL_ROOT='$root'
export KS_REGISTRY_SOFTWARE_KELVANI_SENTRIX_PLUG_IN_FOR_WEB_SERVERS_PATH='$root'
export KS_KSIRA_REGISTRY_FILE='$root/etc/registry.conf'
export KS_KSAUTHZN_POLICY_FILE='$root/etc/policy.conf'
export PATH='$build/programs/kswebgtw:$build/programs/ksadmin:$build/programs/iis-standin':"\$PATH"
ENV
[ "${#kept[@]}" = 0 ] || echo "demo-plugin-layout.sh: kept the files that $root has: ${kept[*]}"
