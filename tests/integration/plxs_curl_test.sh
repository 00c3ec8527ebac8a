#!/usr/bin/env bash
# plxseas behind vexgardd: a POP on the junction /risk (to nginx) names the service, which the
# runtime loads from the instance file's [ksauthzn] stanza; [azn-decision-info] maps the
# request's URI, method and client address. curl through the daemon: the test decision point's
# Permit gives nginx's page, Deny 403, an obligation with a URL a 302 to it, the decision point
# stopped a 502; the decision point saw the mapped values.
#   plxs_curl_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/integration/junction_test_lib.sh"
jt_init vexgard_plxs

python3 "$src/tests/plxs_peer/plxs_pdp.py" --port-file "$root/pdp.port" 2>"$root/pdp.err" &
pdp_pid=$!
jt_peer "$pdp_pid"
for _ in $(seq 100); do [ -s "$root/pdp.port" ] && break; sleep 0.05; done
pdp=$(cat "$root/pdp.port")
control() {
  curl -s -o /dev/null --max-time 10 -H 'Content-Type: application/json' -d "$1" \
    "http://127.0.0.1:$pdp/control"
}

app=$(peer_free_port)
peer_nginx_conf "$root/nginx" "$app"
peer_nginx_start "$root/nginx"
jt_peer "$PEER_PID"
peer_wait_port "$PEER_PID" "$app" || { cat "$root/nginx/start.err"; exit 1; }
jct_file "$jdb" /risk tcp "server=127.0.0.1:$app"

cat >>"$root/etc/ks-policy.conf" <<POLICY

[pop:risk]
external-service = plxs

[object:/Vexgard/default-vexgardd/risk]
pop = risk
POLICY
jt_conf ksauthzn external-service "plxs $build/rba/plxs-eas/plxseas.so"
# The service reads the server version from [vexgard-config] (the shipped file keeps it in
# [meta-info]).
jt_conf vexgard-config version 7.0.0
jt_conf plxs-eas trace-component ksweb.plxs
jt_conf plxs-eas cluster-name pdp
jt_conf plxs-eas apply-ksx-native-policy false
jt_conf plxs-eas context-id context-server-name
jt_conf plxs-cluster:pdp server "http://127.0.0.1:$pdp/plxs/authz/services/AuthzService"
jt_conf plxs-cluster:pdp timeout 5
jt_conf azn-decision-info request_uri uri
jt_conf azn-decision-info request_method method
jt_conf azn-decision-info request_ip client_ip
jt_conf obligations-urls-mapping register "http://enrol.example/start?a=b"
jt_start
# An authenticated user: a visitor who is denied gets the login page instead.
jar=$root/alice.cookies
check "alice logs in" 200 "$(jt_login alice secret "$jar")"
get() { jt_get /risk/page.html -b "$jar"; }

control '{"decision": "Permit", "obligation": null}'
check "Permit: nginx's page" 200 "$(get)"
last=$(curl -s --max-time 10 "http://127.0.0.1:$pdp/last")
check "the decision point saw the URI" 1 \
  "$(echo "$last" | grep -c 'environment:http:uri", \["/risk/page.html"\]')"
check "the decision point saw the method" 1 \
  "$(echo "$last" | grep -c 'action:action-id", \["GET"\]')"
check "the decision point saw the client address" 1 \
  "$(echo "$last" | grep -c 'subject:ipAddress", \["127.0.0.1"\]')"
check "the decision point saw the user" 1 \
  "$(echo "$last" | grep -c 'subject:username", \["alice"\]')"
check "the decision point saw the resource" 1 \
  "$(echo "$last" | grep -c 'resource:resource-id", \["/risk/page.html"\]')"
if command -v xmllint >/dev/null 2>&1; then
  echo "$last" | python3 -c 'import json,sys; print(json.load(sys.stdin)["body"])' >"$root/request.xml"
  xmllint --noout "$root/request.xml"
  check "the request is well-formed XML" 0 "$?"
fi

control '{"decision": "Deny"}'
check "Deny: 403" 403 "$(get)"

control '{"decision": "Permit", "obligation": "register", "transid": "7"}'
check "an obligation with a URL: 302" 302 "$(get)"
check_grep "an obligation with a URL: to the URL with the transaction id" \
  '^[Ll]ocation: http://enrol.example/start\?TransactionId=7&a=b' "$root/heads"

peer_stop "$pdp_pid"
check "the decision point stopped: 502" 502 "$(get)"
jt_stop
jt_finish
