# Sourced by the Negotiate test and benchmark: a temporary Kerberos realm KS.TEST, krb5kdc on
# a free loopback port, the user alice (password in $alice_pw) and one HTTP service principal
# per host name given, each with its key table DIR/<host>.keytab. Sets KRB5_CONFIG,
# KRB5_KDC_PROFILE and KRB5CCNAME; appends the KDC's process id to the array "pids".
#   start_test_realm DIR HOST...
start_test_realm() {
  local dir=$1 h kdc_port
  shift
  realm=KS.TEST
  kdc_port=$("$src/scripts/free_port")
  export KRB5_CONFIG=$dir/krb5.conf KRB5_KDC_PROFILE=$dir/kdc.conf KRB5CCNAME=FILE:$dir/ccache
  {
    printf '[libdefaults]\n default_realm = %s\n dns_lookup_kdc = false\n dns_lookup_realm = false\n' "$realm"
    printf ' dns_canonicalize_hostname = false\n rdns = false\n udp_preference_limit = 1\n'
    printf '[realms]\n %s = {\n  kdc = 127.0.0.1:%s\n }\n[domain_realm]\n' "$realm" "$kdc_port"
    for h in "$@"; do printf ' %s = %s\n' "$h" "$realm"; done
  } >"$KRB5_CONFIG"
  cat >"$KRB5_KDC_PROFILE" <<KDC
[kdcdefaults]
 kdc_ports = $kdc_port
 kdc_tcp_ports = $kdc_port
 kdc_listen = 127.0.0.1:$kdc_port
 kdc_tcp_listen = 127.0.0.1:$kdc_port
[realms]
 $realm = {
  database_name = $dir/principal
  key_stash_file = $dir/stash
  acl_file = $dir/kadm5.acl
 }
[logging]
 kdc = FILE:$dir/kdc.log
KDC
  : >"$dir/kadm5.acl"
  alice_pw=pw$RANDOM$RANDOM
  {
    /usr/sbin/kdb5_util create -s -r $realm -P "mk$RANDOM$RANDOM" &&
      /usr/sbin/kadmin.local -r $realm -q "addprinc -pw $alice_pw alice@$realm" || return 1
    for h in "$@"; do
      /usr/sbin/kadmin.local -r $realm -q "addprinc -randkey HTTP/$h@$realm" &&
        /usr/sbin/kadmin.local -r $realm -q "ktadd -k $dir/$h.keytab HTTP/$h@$realm" || return 1
    done
  } >"$dir/realm.log" 2>&1 || { echo "the realm could not be made"; cat "$dir/realm.log"; return 1; }
  /usr/sbin/krb5kdc -n -r $realm >"$dir/krb5kdc.out" 2>&1 &
  pids+=($!)
  # Ready when a ticket can be had.
  for _ in $(seq 50); do
    echo "$alice_pw" | kinit "alice@$realm" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "krb5kdc did not come up"; cat "$dir/krb5kdc.out"; return 1
}
