#!/usr/bin/env bash
# HTTP transformation rules in vexgardd in front of nginx, attached to junctions by the policy:
# - /add: a request rule adds X-T, which nginx logs;
# - /rep: a request rule answers with a page of its own; nginx is not asked;
# - /page: a response rule replaces nginx's page;
# - /big: a response rule's output of more than 4095 bytes (an 8192-byte header) applies whole;
# - /deny: the policy refuses the request; the response rule still marks the answer the road
#   made itself (nginx is not asked);
# - /hostx: a request rule sets "HOST" (upper case) to a virtual host: the second nginx, behind
#   the virtual-host junction, gets the request;
# - a rule whose style sheet does not compile stops the start with 0x1005b3b4.
#   transformation_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/integration/junction_test_lib.sh"
jt_init vexgard_xform
jt_conf junction match-vhj-first yes

app=$(peer_free_port)
peer_nginx_conf "$root/nginx" "$app"
# The log also shows the X-T header.
sed -i 's/"\$http_max_forwards"'"'"';/"$http_max_forwards" "$http_x_t"'"'"';/' "$root/nginx/nginx.conf"
grep -q 'http_x_t' "$root/nginx/nginx.conf" || { echo "FAIL the nginx log format"; exit 1; }
peer_nginx_start "$root/nginx"
jt_peer "$PEER_PID"
peer_wait_port "$PEER_PID" "$app" || { cat "$root/nginx/start.err"; exit 1; }
vh=$(peer_free_port)
peer_nginx_conf "$root/nginx-vh" "$vh"
peer_nginx_start "$root/nginx-vh"
jt_peer "$PEER_PID"
peer_wait_port "$PEER_PID" "$vh" || { cat "$root/nginx-vh/start.err"; exit 1; }

for p in /add /rep /page /big /hostx /deny; do
  jct_file "$jdb" "$p" tcp "server=127.0.0.1:$app"
done
jct_file "$jdb" vh tcp "server=127.0.0.1:$vh,vhost=vh.example" flag=VIRTUALHOSTJCT

rules=$root/rules
mkdir -p "$rules"
head='<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"><xsl:output method="xml" omit-xml-declaration="yes"/>'
cat >"$rules/addxt.xsl" <<XSL
$head<!-- adds X-T with the method -->
<xsl:template match="/"><HTTPRequestChange><Header action="add" name="X-T">rule-<xsl:value-of select="HTTPRequest/RequestLine/Method"/></Header></HTTPRequestChange></xsl:template></xsl:stylesheet>
XSL
cat >"$rules/answer.xsl" <<XSL
$head<xsl:template match="/"><HTTPResponseChange action="replace"><Version>HTTP/1.1</Version><StatusCode>200</StatusCode><Reason>OK</Reason><Body>%3Ch1%3Eanswered%3C/h1%3E</Body></HTTPResponseChange></xsl:template></xsl:stylesheet>
XSL
cat >"$rules/page.xsl" <<XSL
$head<xsl:template match="/"><HTTPResponseChange action="replace"><StatusCode>200</StatusCode><Reason>OK</Reason><Header action="add" name="X-Was"><xsl:value-of select="HTTPResponse/ResponseLine/StatusCode"/></Header><Body>%3Cp%3Enew page%3C/p%3E</Body></HTTPResponseChange></xsl:template></xsl:stylesheet>
XSL
cat >"$rules/big.xsl" <<XSL
$head<xsl:template match="/"><HTTPResponseChange><Header action="add" name="X-Big"><xsl:call-template name="dbl"><xsl:with-param name="s" select="'ab'"/><xsl:with-param name="n" select="12"/></xsl:call-template></Header></HTTPResponseChange></xsl:template>
<xsl:template name="dbl"><xsl:param name="s"/><xsl:param name="n"/><xsl:choose><xsl:when test="\$n = 0"><xsl:value-of select="\$s"/></xsl:when><xsl:otherwise><xsl:call-template name="dbl"><xsl:with-param name="s" select="concat(\$s, \$s)"/><xsl:with-param name="n" select="\$n - 1"/></xsl:call-template></xsl:otherwise></xsl:choose></xsl:template></xsl:stylesheet>
XSL
cat >"$rules/mark.xsl" <<XSL
$head<xsl:template match="/"><HTTPResponseChange><Header action="add" name="X-Marked"><xsl:value-of select="HTTPResponse/ResponseLine/StatusCode"/></Header></HTTPResponseChange></xsl:template></xsl:stylesheet>
XSL
cat >"$rules/host.xsl" <<XSL
$head<xsl:template match="/"><HTTPRequestChange><Header action="update" name="HOST">vh.example</Header></HTTPRequestChange></xsl:template></xsl:stylesheet>
XSL
for r in addxt answer page big host mark; do
  jt_conf http-transformations "$r" "$rules/$r.xsl"
done

cat >>"$root/etc/ks-policy.conf" <<'POL'

[pop:xf-add]
attr.HTTPTransformation = Request=addxt
[pop:xf-rep]
attr.HTTPTransformation = Request=answer
[pop:xf-page]
attr.HTTPTransformation = Response=page
[pop:xf-big]
attr.HTTPTransformation = Response=big
[pop:xf-host]
attr.HTTPTransformation = Request=host
[pop:xf-mark]
attr.HTTPTransformation = Response=mark
[acl:xf-nobody]
description = a user no request comes from
user:nobody-here = T

[object:/Vexgard/default-vexgardd/add]
pop = xf-add
[object:/Vexgard/default-vexgardd/rep]
pop = xf-rep
[object:/Vexgard/default-vexgardd/page]
pop = xf-page
[object:/Vexgard/default-vexgardd/big]
pop = xf-big
[object:/Vexgard/default-vexgardd/hostx]
pop = xf-host
[object:/Vexgard/default-vexgardd/deny]
pop = xf-mark
acl = xf-nobody
POL
jt_start

check "/add: nginx answers" 200 "$(jt_get /add/seen)"
check_grep "/add: nginx logs the rule's X-T" '"GET /seen HTTP/1\.1" 200 .* "rule-GET"$' "$root/nginx/access.log"

check "/rep: the rule answers" "200 <h1>answered</h1>" "$(jt_get /rep/never) $(cat "$root/body")"
check_grep "/rep: the rule's content type" '^[Cc]ontent-[Tt]ype: text/html;charset=UTF-8' "$root/heads"
check "/rep: nginx is not asked" 0 "$(grep -c '/never' "$root/nginx/access.log")"

check "/page: the rule's page" "200 <p>new page</p>" "$(jt_get /page/x) $(cat "$root/body")"
check_grep "/page: the back end's status in the rule's header" '^[Xx]-[Ww]as: 200' "$root/heads"

check "/big: nginx's page" 200 "$(jt_get /big/x)"
big=$(sed -n 's/^[Xx]-[Bb]ig: //p' "$root/heads" | tr -d '\r\n')
check "/big: the 8192-byte header arrives whole" "8192 0" "${#big} $(printf %s "$big" | tr -d ab | wc -c)"
code=$(jt_get /deny/x)
check "/deny: the road's own answer carries the rule's mark" "$code" \
  "$(sed -n 's/^[Xx]-[Mm]arked: //p' "$root/heads" | tr -d '\r\n')"
check "/deny: nginx is not asked" 0 "$(grep -c '/deny/' "$root/nginx/access.log")"
check "/hostx: answered" 200 "$(jt_get /hostx/moved)"
check_grep "/hostx: the virtual-host junction's nginx gets it" '"GET /hostx/moved HTTP/1\.1"' "$root/nginx-vh/access.log"
check "/hostx: with the rule's Host" "vh.example" "$(echoed host)"
jt_stop

# A style sheet that does not compile stops the start.
printf '%s<xsl:template match="/"><Open></xsl:stylesheet>' "$head" >"$rules/broken.xsl"
jt_conf http-transformations broken "$rules/broken.xsl"
KS_INSTALL_ROOT=$root timeout 60 "$root/bin/vexgardd" -config "$conf" -foreground >"$root/broken.out" 2>&1
# A refused file, as every other: status 1.
check "a broken rule stops the start, status 1" 1 "$?"
jt_finish
