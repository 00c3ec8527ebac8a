#!/usr/bin/env bash
# Each program's usage option and a few usage errors: the exit status, the stream that carries
# the usage (the other one stays empty) and that the usage names every option the program takes.
# -help and --help of every program of the tree (each NAME=FILE, every directory of programs/
# among them) print the usage on standard output, nothing on standard error, and exit 0.
# scripts/bench refuses a load script whose modes it would pass over.
#   usage_test.sh VEXGARDD KSWEBGTW IIS_STANDIN KSGTW_IIS_LS KSGTWCFG_CL KSGTWCFG VRWEBCFGWIN
#                 KSKSVD KSADMIN BRXSSLCFG VRLDAPSEARCH BENCH (scripts/bench) SOURCE_DIR
#                 NAME=FILE... (every program)
set -uo pipefail
vexgardd=$1 kswebgtw=$2 standin=$3 iisls=$4 cfgcl=$5 cfg=$6 vrwebcfgwin=$7 ksksvd=$8 ksadmin=$9
brxsslcfg=${10} vrldapsearch=${11} bench=${12} src=${13}
shift 13
declare -A every=()
for named in "$@"; do every[${named%%=*}]=${named#*=}; done
work=$(mktemp -d /tmp/usage_test.XXXXXX)
trap 'rm -rf "$work"' EXIT
# A site file that would start the stand-in: a usage error must stop it before it listens.
printf '<metabase/>\n' >"$work/sites.xml"
failures=0

# name | expected exit | stream with the usage (out, err) | the command
cases=(
  "vexgardd -help|0|out|$vexgardd -help"
  "vexgardd unknown option|2|err|$vexgardd -bogus"
  "vexgardd without -config|2|err|$vexgardd -foreground"
  "vexgardd -config without its file|2|err|$vexgardd -config"
  "vexgardd -restart without its name|2|err|$vexgardd -config /dev/null -restart"
  "kswebgtw -help|0|out|$kswebgtw -help"
  "kswebgtw --help|0|out|$kswebgtw --help"
  "kswebgtw unknown option|64|err|$kswebgtw -bogus"
  "iis-standin -help|0|out|$standin -help"
  "iis-standin --help|0|out|$standin --help"
  "iis-standin without a site file|2|err|$standin"
  "iis-standin unknown option|2|err|$standin $work/sites.xml -bogus"
  "iis-standin an option for the site file|2|err|$standin -bogus"
  "iis-standin a port that is no number|2|err|$standin $work/sites.xml 80x"
  "iis-standin a port above 65535|2|err|$standin $work/sites.xml 65536"
  "iis-standin two ports|2|err|$standin $work/sites.xml 8080 8081"
  "iis-standin --tls without its key|2|err|$standin $work/sites.xml --tls cert.pem"
  "iis-standin --threads without a count|2|err|$standin $work/sites.xml --threads"
  "iis-standin --threads 0|2|err|$standin $work/sites.xml --threads 0"
  "iis-standin --threads above 1024|2|err|$standin $work/sites.xml --threads 1025"
  "ksgtw-iis-ls -help|0|out|$iisls -help"
  "ksgtw-iis-ls unknown option|1|err|$iisls -bogus"
  "ksgtw-iis-ls -path given twice|1|err|$iisls -path a -path b"
  "ksgtw-iis-ls without arguments|1|err|$iisls"
  "ksgtw-iis-ls without -vhost|1|err|$iisls -path /"
  "ksgtw-iis-ls without -path|1|err|$iisls -vhost Default Web Site"
  "ksgtw-iis-ls -vhost without its site|1|err|$iisls -vhost -path /"
  "ksgtwcfg-cl -help|0|out|$cfgcl -help"
  "ksgtwcfg-cl --help|0|out|$cfgcl --help"
  "ksgtwcfg-cl -usage|0|out|$cfgcl -usage"
  "ksgtwcfg -help|0|out|$cfg -help"
  "ksgtwcfg --help|0|out|$cfg --help"
  "vrwebcfgwin -help|0|out|$vrwebcfgwin -help"
  "vrwebcfgwin unknown option|2|err|$vrwebcfgwin -Interactive"
  "ksksvd -help|0|out|$ksksvd -help"
  "ksadmin -help|0|out|$ksadmin -help"
  "ksadmin --help|0|out|$ksadmin --help"
  "brxsslcfg -help|0|out|$brxsslcfg -help"
  "brxsslcfg without -ping|2|err|$brxsslcfg -h localhost -p 7135"
  "vrldapsearch -help|0|out|$vrldapsearch -help"
  "vrldapsearch --help|0|out|$vrldapsearch --help"
  "vrldapsearch without -Z|2|err|$vrldapsearch -h localhost -p 636 -K k.p12 -y pw base"
  "bench --help|0|out|$bench --help"
  "bench unknown argument|2|err|$bench --bogus"
  "bench --smoke with two trees|2|err|$bench --smoke a b"
)
# The options each usage must name.
declare -A options=(
  [vexgardd]="-config -foreground -restart -help"
  [kswebgtw]="-foreground -upgrade -status -version"
  [iis-standin]="SITEFILE PORT --tls CLIENTCA --threads --help"
  [ksgtw-iis-ls]="-vhost -path -log -d -v"
  [ksgtwcfg-cl]="-action config unconfig -admin_id -admin_pwd -rspfile -interactive -help"
  [ksgtwcfg]="-action config unconfig -admin_id -admin_pwd -rspfile -interactive -help"
  [vrwebcfgwin]="-interactive -help"
  [ksksvd]="-config -foreground -hash-password -help"
  [ksadmin]="-u -d -P -a -f -i -o"
  [brxsslcfg]="-ping -h -p"
  [vrldapsearch]="-2 -h -p -Z -K -y -t -s -help"
  [bench]="--smoke --help"
)

for c in "${cases[@]}"; do
  IFS='|' read -r name want stream command <<<"$c"
  # shellcheck disable=SC2086
  timeout 10 $command >"$work/out" 2>"$work/err"
  got=$?
  other=err
  [ "$stream" = err ] && other=out
  program=${name%% *}
  problems=""
  [ "$got" = "$want" ] || problems+=" exit $got, expected $want;"
  grep -qi '^ *usage:' "$work/$stream" || problems+=" no usage on std$stream;"
  [ -s "$work/$other" ] && problems+=" std$other not empty: $(head -c 200 "$work/$other");"
  for option in ${options[$program]}; do
    grep -qE -- "(^|[^A-Za-z-])$option([^A-Za-z-]|\$)" "$work/$stream" || problems+=" usage lacks $option;"
  done
  if [ -z "$problems" ]; then
    echo "ok   $name"
  else
    echo "FAIL $name:$problems"
    failures=$((failures + 1))
  fi
done

# Every program: -help and --help, the usage on standard output alone, exit 0. A program with
# its directory under programs/ is among them.
for dir in "$src"/programs/*/; do
  name=$(basename "$dir")
  if [ -n "${every[$name]:-}" ]; then echo "ok   programs/$name is swept"; else
    echo "FAIL programs/$name is not among the programs swept"; failures=$((failures + 1)); fi
done
for name in $(printf '%s\n' "${!every[@]}" | sort); do
  for option in -help --help; do
    timeout 10 "${every[$name]}" "$option" >"$work/out" 2>"$work/err" </dev/null
    got=$?
    problems=""
    [ "$got" = 0 ] || problems+=" exit $got;"
    grep -qi '^ *usage:' "$work/out" || problems+=" no usage on stdout;"
    [ -s "$work/err" ] && problems+=" stderr not empty: $(head -c 200 "$work/err");"
    if [ -z "$problems" ]; then echo "ok   $name $option"; else
      echo "FAIL $name $option:$problems"; failures=$((failures + 1)); fi
  done
done

# -v is the lister's one informational option: the banner on standard output, exit 0.
if "$iisls" -v >"$work/out" 2>"$work/err" && grep -q '^ksgtw-iis-ls 7.0.0.1' "$work/out" && [ ! -s "$work/err" ]; then
  echo "ok   ksgtw-iis-ls -v"
else
  echo "FAIL ksgtw-iis-ls -v"
  failures=$((failures + 1))
fi
# scripts/bench refuses a load script whose modes it would pass over: a mode the script takes
# that its "# bench-modes:" line lacks, or KS_BENCH_MODE read without the line.
mkdir -p "$work/tree/scripts" "$work/tree/bench"
cp "$bench" "$work/tree/scripts/bench"
printf '#!/usr/bin/env bash\n# bench-modes: a\necho "x: KS_BENCH_MODE is a or b" >&2\n' >"$work/tree/bench/x.sh"
printf '#!/usr/bin/env bash\necho "${KS_BENCH_MODE:-}"\n' >"$work/tree/bench/y.sh"
bash "$work/tree/scripts/bench" --smoke >"$work/out" 2>"$work/err"
got=$?
if [ "$got" = 1 ] && grep -q 'x.sh takes the mode b,' "$work/err" && grep -q 'y.sh reads KS_BENCH_MODE' "$work/err" &&
  ! grep -q 'bench smoke:' "$work/out"; then
  echo "ok   bench refuses unlisted modes"
else
  echo "FAIL bench refuses unlisted modes: exit $got, $(head -c 300 "$work/err")"
  failures=$((failures + 1))
fi
[ "$failures" = 0 ] && echo "all usage cases pass"
exit $((failures > 0))
