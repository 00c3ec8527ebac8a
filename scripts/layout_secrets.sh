# Secrets that the layouts draw for a root, never built in, and the check of what they copy from a
# build. Sourced by the layout scripts:
#   draw_key_file FILE             an owner-only key of 32 random bytes (hex) in FILE, unless
#                                  FILE has one already
#   draw_password_file FILE        an owner-only random password in FILE, unless it has one
#   registry_password_hash FILE    the registry's hash of the password in FILE's first line
#                                  ("$pbkdf2-sha256$100000$<salt>$<hash>"), its salt drawn here
#   demo_users                     the registry stanzas of the demonstration users alice and bob
#                                  (data/demo/plugin/registry.conf), each with the password
#                                  "secret" hashed under a salt of its own
#   draw_sealed KEYFILE            a random value sealed under the obfuscation key in KEYFILE
#                                  ("{ksobf}" and base64 of IV, AES-256-GCM ciphertext and tag)
#   require_built BUILD PATH...    exits 1 unless each PATH (relative to the build tree BUILD) is
#                                  built, naming those that are not and the command that builds them
#   link_build ROOT LINK TARGET    makes ROOT/LINK a symbolic link to TARGET (a file of the build);
#                                  a kept link that named another file is pointed at TARGET and
#                                  named on standard output, so that a root runs the build it was
#                                  laid out from last
#   unix_account                   the account the root's daemon runs as once it has bound its
#                                  ports ([server] unix-user, unix-group), in unix_user, unix_uid
#                                  and unix_group: KS_UNIX_USER (KS_UNIX_GROUP, or that account's
#                                  own group), by default the user laying out, or nobody (group
#                                  nogroup) when that is root; root only when KS_UNIX_USER names
#                                  it (said on standard error: the daemon then never leaves root).
#                                  Exits 1 when KS_UNIX_USER names no account
#   account_reaches ROOT FILE      exits 1, saying what to do, unless unix_user reads FILE of ROOT
#                                  (the directories above a root laid out by root must let it pass)

draw_key_file() {  # file
  if [ ! -s "$1" ]; then
    (umask 077 && openssl rand -hex 32 >"$1")
  fi
  chmod 600 "$1"
}

draw_password_file() {  # file
  if [ ! -s "$1" ]; then
    (umask 077 && openssl rand -hex 12 >"$1")
  fi
  chmod 600 "$1"
}

registry_password_hash() {  # file
  python3 - "$1" <<'PY'
import hashlib, os, sys
password = open(sys.argv[1]).readline().strip().encode()
salt = os.urandom(16)
digest = hashlib.pbkdf2_hmac("sha256", password, salt, 100000)
print("$pbkdf2-sha256$100000$" + salt.hex() + "$" + digest.hex())
PY
}

demo_users() {
  local line user=
  # Each user's password closes its stanza (at the blank line or the file's end).
  while IFS= read -r line || [ -n "$user" ]; do
    if [ -n "$user" ] && [ -z "$line" ]; then
      echo "password = $(registry_password_hash <(echo secret))"
      user=
    fi
    case $line in '[user:'*']') user=$line ;; esac
    printf '%s\n' "$line"
  done <"$(dirname "${BASH_SOURCE[0]}")/../data/demo/plugin/registry.conf"
}

draw_sealed() {  # key file
  python3 - "$1" <<'PY'
import base64, os, secrets, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = bytes.fromhex("".join(open(sys.argv[1]).read().split()))
iv = os.urandom(12)
clear = secrets.token_urlsafe(24).encode()
print("{ksobf}" + base64.b64encode(iv + AESGCM(key).encrypt(iv, clear, None)).decode())
PY
}

require_built() {  # build tree, paths in it
  local build=$1 path target
  local -a targets=()
  shift
  for path in "$@"; do
    if [ ! -e "$build/$path" ]; then
      echo "${0##*/}: $build/$path is not built" >&2
      # The target is the file's name without a library's "lib" and ".so".
      target=${path##*/}
      target=${target%.so}
      targets+=("${target#lib}")
    fi
  done
  if [ "${#targets[@]}" != 0 ]; then
    echo "${0##*/}: to build what is missing: cmake --build $build --target ${targets[*]}" >&2
    exit 1
  fi
}

link_build() {  # root, link below it, target
  local old
  old=$(readlink "$1/$2" 2>/dev/null) || old=
  ln -sfn "$3" "$1/$2"
  [ -z "$old" ] || [ "$old" = "$3" ] || echo "${0##*/}: $2 now names $3 (it named $old)"
}

unix_account() {
  if [ "$(id -u)" = 0 ]; then unix_user=${KS_UNIX_USER:-nobody}; else unix_user=${KS_UNIX_USER:-$(id -un)}; fi
  if ! unix_uid=$(id -u "$unix_user" 2>/dev/null); then
    echo "${0##*/}: KS_UNIX_USER names no account: $unix_user" >&2
    exit 1
  fi
  [ "$unix_uid" != 0 ] || echo "${0##*/}: KS_UNIX_USER names root: the daemon never leaves root" >&2
  unix_group=${KS_UNIX_GROUP:-$(id -gn "$unix_user")}
}

account_reaches() {  # root, file
  if ! setpriv --reuid="$unix_user" --regid="$unix_group" --init-groups test -r "$2"; then
    echo "${0##*/}: $unix_user cannot reach $1: make the directories above it searchable for" \
      "that account" >&2
    exit 1
  fi
}
