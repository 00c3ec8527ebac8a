#!/usr/bin/env bash
# Boolean rules end to end: kswebgtw with the boolean-rules module behind the IIS module in the
# web-server stand-in, alice logged in with Basic, an nginx application behind the forwarding
# handler that echoes the query's "dept" and the VR_AZN_FAILURE header it receives. The
# policy's rules read request data (query arguments, headers, form fields) that the module adds
# on demand. www.example leaves rule denials alone; pass.example passes a failed rule's reason on
# to the application.
#   kswebgtw_rules_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
. "$src/tests/kswebgtw/module_test_lib.sh"
module_test_begin rules kswrules
ask() {  # host path [curl options...]: the status; the body in $root/body
  local h=$1 path=$2; shift 2
  curl -s --max-time 10 -o "$root/body" -w '%{http_code}' -H "Host: $h" -u alice:secret "$@" \
    "http://127.0.0.1:$port$path"
}
# What the application saw: "dept|failure" ("-" when kswebgtw answered itself).
seen() { sed -n 's/^app dept=\[\(.*\)\] failure=\[\(.*\)\]$/\1|\2/p' "$root/body" | grep . || echo -; }

# The application: every request, any method, answered with what it received.
app_port=$(free_port)
module_test_app <<NGINX
  underscores_in_headers on;
  server {
    listen 127.0.0.1:$app_port;
    default_type text/plain;
    location / { return 200 "app dept=[\$arg_dept] failure=[\$http_vr_azn_failure]\n"; }
  }
NGINX

"$src/scripts/demo-plugin-layout.sh" "$root" "$build" "$channel"
. "$root/env.sh"
export KS_KSIRA_CHECK_SECONDS=0
conf=$root/etc/kswebgtw.conf
sed -i -e 's/^virtual-host = www.example/&\nvirtual-host = pass.example/' \
  -e 's/^\[modules\]/[pass.example]\nid = pass.example\nprotocols = both\n\n&\nbr = ksgtw-boolean-rules-module/' \
  -e 's/^\[common-modules\]/&\npre-authzn = br\npost-authzn = br/' \
  -e "s|^path = .*|&,$build/webplugin/proxy/module/modules/boolean-rules|" "$conf"
printf '\n[br:pass.example]\npass-on-rule-failure-reason = yes\n' >>"$conf"
python3 "$src/tests/iis_standin/metabase.py" "$root/etc/sites.xml" add-forward www.example /app/ "$app_port"
python3 "$src/tests/iis_standin/metabase.py" "$root/etc/sites.xml" add-site pass.example --id 3 --host pass.example --forward "/app/,$app_port"
{
  printf '\n[rule:sales]\nrule = VRVX_qs_dept == "sales"\nreason = sales only\n'
  printf '\n[rule:header]\nrule = VRVX_hd_x-dept == "sales"\n'
  printf '\n[rule:form]\nrule = VRVX_pb_dept == "sales"\n'
  printf '\n[rule:entity]\nrule = VRVX_qs_dept == "&lt;b&gt;"\n'
  printf '\n[rule:two]\nrule = VRVX_qs_dept == "sales" and VRVX_qs_area == "north"\n'
  for h in www.example pass.example; do
    for r in sales header form entity two; do
      printf '\n[object:/KSWebGTW/%s/app/%s]\nrule = %s\n' "$h" "$r" "$r"
    done
    # bob's own object, with a rule that would give a reason: alice is refused by the ACL.
    printf '\n[object:/KSWebGTW/%s/app/private]\nacl = private\nrule = sales\n' "$h"
  done
} >>"$root/etc/policy.conf"

module_test_start

# Request data the rules ask for: status and what the application saw.
pad=$(head -c 5000 /dev/zero | tr '\0' x)
while IFS=';' read -r name path opts expected; do
  eval "set -- $opts"
  check "$name" "$expected" "$(ask www.example "$path" "$@") $(seen)"
done <<'CASES'
query: the rule's value admits;/app/sales/a?dept=sales;;200 sales|
query: another value is denied;/app/sales/a?dept=hr;;403 -
query: the value the browser meant (percent-decoded);/app/sales/a?dept=sa%6Ces;;200 sa%6Ces|
query: an empty value is no value;/app/sales/a?dept=;;403 -
header: the rule's value admits;/app/header/a;-H 'x-dept: sales';200 |
header: another value is denied;/app/header/a;-H 'x-dept: hr';403 -
form: the field of the body admits;/app/form/a;-d dept=sales;200 |
form: another value is denied;/app/form/a;-d dept=hr;403 -
form: a body larger than the first question is fetched;/app/form/a;-d "pad=$pad&dept=sales";200 |
form: a GET has no form fields;/app/form/a?dept=sales;;403 -
entities: reach the rule escaped, as the text sent;/app/entity/a?dept=%26lt%3Bb%26gt%3B;;200 %26lt%3Bb%26gt%3B|
entities: markup is not taken for entities;/app/entity/a?dept=%3Cb%3E;;403 -
two containers: both present;/app/two/a?dept=sales&area=north;;200 sales|
two containers: one missing stays denied;/app/two/a?dept=sales;;403 -
CASES
check "a missing container is logged with its name" 1 \
  "$(grep 'QLBIC0978W' "$root/log/kswebgtw.out" | grep -c 'are: VRVX_qs_area\.')"

# The failure header is the module's alone, on every request and in every spelling.
for h in 'VR_AZN_FAILURE: forged' 'VR-AZN-FAILURE: forged' 'vr_azn_failure: forged'; do
  check "www: a client's '${h%%:*}' does not reach the application" "200 sales|" \
    "$(ask www.example '/app/sales/a?dept=sales' -H "$h") $(seen)"
  check "pass: a client's '${h%%:*}' does not reach the application" "200 sales|" \
    "$(ask pass.example '/app/sales/a?dept=sales' -H "$h") $(seen)"
done

# pass.example: a failed rule's reason goes on to the application with the request.
check "pass: a rule's denial is passed on with its reason" "200 hr|sales only" \
  "$(ask pass.example '/app/sales/a?dept=hr' -H 'VR_AZN_FAILURE: forged') $(seen)"
check "pass: a rule without a reason stays denied" "403 -" \
  "$(ask pass.example /app/header/a -H 'x-dept: hr') $(seen)"
check "pass: a rule still missing data stays denied" "403 -" \
  "$(ask pass.example '/app/sales/a') $(seen)"
check "pass: the ACL's denial stands" "403 -" \
  "$(ask pass.example '/app/private/a?dept=hr') $(seen)"
check "www: without the setting the rule's denial stands" "403 -" \
  "$(ask www.example '/app/sales/a?dept=hr') $(seen)"

module_test_end
