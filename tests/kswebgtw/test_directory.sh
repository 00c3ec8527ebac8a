# Sourced by the plug-in's end-to-end tests: the test directory and sealed registry secrets.
#   seal KEY_FILE HEX           prints the bytes (given in hex) sealed as the registry keeps
#                               resource passwords and token seeds: "enc:" and base64 of
#                               iv | ciphertext | tag, AES-256-GCM under the key file's 64 hex digits
#   hex TEXT                    prints TEXT's bytes in hex
#   start_test_directory BUILD DIR LDIF
#                               starts slapd (tests/fixtures' ks_slapd_run) with the password-policy
#                               users and the LDIF's entries, and exports the registry settings
#                               (KS_KSIRA_*), KS_TEST_SLAPD_URI and KS_TEST_SLAPD_LOG; the server
#                               runs until the shell exits (its standard input is descriptor 7);
#                               TEST_DIRECTORY_PID is its process
seal() {
  python3 - "$1" "$2" <<'PY'
import base64, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = bytes.fromhex(open(sys.argv[1]).read().strip())
iv = os.urandom(12)
print("enc:" + base64.b64encode(iv + AESGCM(key).encrypt(iv, bytes.fromhex(sys.argv[2]), None)).decode())
PY
}
hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
start_test_directory() {
  local build=$1 dir=$2 ldif=$3
  mkfifo "$dir/slapd.in"
  "$build/tests/fixtures/ks_slapd_run" "$ldif" "$dir/slapd.env" <"$dir/slapd.in" \
    >"$dir/slapd.out" 2>&1 &
  TEST_DIRECTORY_PID=$!
  exec 7>"$dir/slapd.in"
  for _ in $(seq 100); do [ -s "$dir/slapd.env" ] && break; sleep 0.1; done
  [ -s "$dir/slapd.env" ] || { echo "the test directory did not start"; cat "$dir/slapd.out"; return 1; }
  . "$dir/slapd.env"
}
