#!/usr/bin/env bash
# vrwoautheas behind vexgardd: a POP on the junction /photos (to nginx) names the service, which
# the runtime loads from the instance file's [ksauthzn] stanza with that file as its argument;
# the sample [azn-decision-info] maps the request values it reads. curl through the daemon with
# a bearer token the test token service accepts reaches nginx, which sees the answer's
# attributes as headers; an unknown token gets 401 with the challenge, a request without OAuth
# data 400, and the token service stopped 502.
#   oauth_curl_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/integration/junction_test_lib.sh"
jt_init vexgard_oauth

python3 "$src/tests/sts_peer/sts_peer.py" --port-file "$root/sts.port" 2>"$root/sts.err" &
sts_pid=$!
jt_peer "$sts_pid"
for _ in $(seq 100); do [ -s "$root/sts.port" ] && break; sleep 0.05; done
sts=$(cat "$root/sts.port")
curl -s -o /dev/null --max-time 10 -H 'Content-Type: application/json' \
  -d '{"accept": {"good-token": {"attributes": {"uid": ["alice"]}}}}' \
  "http://127.0.0.1:$sts/control"

app=$(peer_free_port)
peer_nginx_conf "$root/nginx" "$app"
# The echo page also shows the header the service adds.
printf 'uid: <!--# echo var="http_uid" encoding="none" default="" -->\n' >>"$root/nginx/www/echo.txt"
peer_nginx_start "$root/nginx"
jt_peer "$PEER_PID"
peer_wait_port "$PEER_PID" "$app" || { cat "$root/nginx/start.err"; exit 1; }
jct_file "$jdb" /photos tcp "server=127.0.0.1:$app"

cat >>"$root/etc/ks-policy.conf" <<POLICY

[acl:oauth-open]
any-other = Tr
unauthenticated = Tr

[pop:oauth]
external-service = oauth

[object:/Vexgard/default-vexgardd/photos]
acl = oauth-open
pop = oauth
POLICY
jt_conf ksauthzn external-service "oauth $build/webruntime/azn/oauth/vrwoautheas.so $conf"
jt_conf oauth-eas trace-component ksweb.sts.client
jt_conf oauth-eas realm-name photos
jt_conf oauth-eas bad-request-rsp-file "$src/data/oauth-eas/oauth-bad-request.html"
jt_conf oauth-eas unauthorized-rsp-file "$src/data/oauth-eas/oauth-unauthorized.html"
jt_conf oauth-eas bad-gateway-rsp-file "$src/data/oauth-eas/oauth-bad-gateway.html"
jt_conf oauth-eas cluster-name sts
jt_conf oauth-eas apply-ksx-native-policy false
jt_conf oauth-eas default-fed-id https://sp.example.com
jt_conf oauth-eas default-mode oauth20bearer
jt_conf oauth-eas cache-size 100
jt_conf nexo-cluster:sts server "http://127.0.0.1:$sts/TrustServerWST13/services/RequestSecurityToken"
jt_conf nexo-cluster:sts timeout 5
# The sample stanza, as shipped.
while IFS='=' read -r key value; do
  jt_conf azn-decision-info "$(echo $key)" "$(echo $value)"
done < <(grep '^HTTP_' "$src/data/oauth-eas/azn-decision-info.conf")
jt_start

check "an accepted bearer token: nginx's page" 200 \
  "$(jt_get /photos/a.jpg -H 'Authorization: Bearer good-token')"
check "nginx sees the attribute the token service answered" alice "$(echoed uid)"

# A form post: the service asks the daemon for the body, whose access_token it then checks.
# nginx serves its page to GET only: its 405 shows that the post reached it.
check "a form post with an accepted token reaches nginx" 405 \
  "$(jt_get /photos/upload -d 'title=x&access_token=good-token')"
check_grep "a form post with an accepted token: nginx's answer" '^[Ss]erver: nginx' "$root/heads"
check "a form post with an unknown token: 401" 401 \
  "$(jt_get /photos/upload -d 'title=x&access_token=nobody')"

check "an unknown token: 401" 401 "$(jt_get /photos/a.jpg -H 'Authorization: Bearer nobody')"
check_grep "an unknown token: the Bearer challenge" \
  '^[Ww][Ww][Ww]-[Aa]uthenticate: Bearer realm="photos"' "$root/heads"
check_grep "an unknown token: the unauthorized page" 'not accepted' "$root/body"

check "no OAuth data: 400" 400 "$(jt_get /photos/a.jpg)"
check_grep "no OAuth data: the bad-request page" 'no OAuth data' "$root/body"

peer_stop "$sts_pid"
check "the token service stopped: 502" 502 \
  "$(jt_get /photos/a.jpg -H 'Authorization: Bearer another-token')"
check_grep "the token service stopped: the bad-gateway page" 'could not be reached' "$root/body"
check "the token service stopped: no challenge" 0 "$(grep -ci '^www-authenticate' "$root/heads")"
jt_stop
jt_finish
