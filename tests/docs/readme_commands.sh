# Runs the command lines that a README gives, as a user at the top of the tree runs them, and
# answers the pages of a program that serves its windows on loopback. Sourced by the rooms'
# README tests:
#   readme_commands FILE HEADING     the lines of the first fenced block after the heading
#                                    (a "## " or "### " line with that text)
#   run_readme_line LINE OUT [BUTTON[@TEXT]...]
#                                    runs one line, its output (both streams) into OUT, and
#                                    answers the program's pages by pressing the buttons in turn,
#                                    each on the next page, which must show TEXT when one is given
#                                    (else the program is stopped); the line's exit status
#   run_readme_section FILE HEADING COUNT
#                                    runs the COUNT lines of that block in turn (the output of
#                                    line N in $work/lineN.out), each of which must end with 0;
#                                    for each line the caller's readme_buttons
#                                    LINE sets the array buttons (the presses of run_readme_line)
#                                    and readme_checks LINE OUT looks at what it printed
#   page_text URL                    the text of the page on show
#   check NAME EXPECTED ACTUAL       one result line; a mismatch counts in $failures

failures=0
check() {  # name expected actual
  if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected '$2', got '$3'"; failures=$((failures + 1)); fi
}

readme_commands() {  # file heading
  awk -v heading="$2" '
    !found && ($0 == "## " heading || $0 == "### " heading) { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside && NF { print }
  ' "$1"
}

page_text() {  # url
  curl -s --max-time 10 "$1"
}

# Lines that set variables or read an environment file change the shell they run in; the
# variables they set are handed to the programs of later lines.
_readme_changes_shell() {
  case $1 in
    ". "* | "source "* | export\ * | [A-Za-z_]*=\$\(*) return 0 ;;
    *) return 1 ;;
  esac
}

run_readme_line() {  # line out [button...]
  local line=$1 out=$2
  shift 2
  if _readme_changes_shell "$line"; then
    eval "$line" >"$out" 2>&1
    local rc=$?
    case $line in
      [A-Za-z_]*=*) export "${line%%=*}" ;;
    esac
    return $rc
  fi
  # One simple command: bash runs it in place, so that $! is the program itself.
  bash -c "$line" >"$out" 2>&1 &
  local pid=$! url="" seq="" answered="" press button text page
  local deadline=$((SECONDS + 300))
  for press in "$@"; do
    button=${press%%@*}
    text=
    [ "$press" != "$button" ] && text=${press#*@}
    while :; do
      if [ -z "$url" ]; then
        url=$(sed -n 's|^Open \(http://127\.0\.0\.1:[0-9]*/[0-9a-f]*/\) in a browser.*|\1|p' "$out")
      fi
      if [ -n "$url" ]; then
        page=$(page_text "$url")
        seq=$(printf '%s\n' "$page" | sed -n 's|.*name="seq" value="\([0-9]*\)".*|\1|p')
        [ -n "$seq" ] && [ "$seq" != "$answered" ] && break
      fi
      if ! kill -0 "$pid" 2>/dev/null || [ "$SECONDS" -gt "$deadline" ]; then
        echo "run_readme_line: no page to press $button on" >>"$out"
        break 2
      fi
      sleep 0.2
    done
    if [ -n "$text" ] && ! printf '%s\n' "$page" | grep -qF -- "$text"; then
      printf 'run_readme_line: the page does not show "%s":\n%s\n' "$text" "$page" >>"$out"
      kill -TERM "$pid" 2>/dev/null
      break
    fi
    curl -s --max-time 10 -o /dev/null --data-raw "seq=$seq&button=$button" "${url}answer"
    answered=$seq
  done
  while kill -0 "$pid" 2>/dev/null; do
    if [ "$SECONDS" -gt "$deadline" ]; then
      echo "run_readme_line: still running after 300 s" >>"$out"
      kill -TERM "$pid"
      break
    fi
    sleep 0.2
  done
  wait "$pid"
}

readme_buttons() { buttons=(); }
readme_checks() { :; }

run_readme_section() {  # file heading count
  local lines line out rc n=0
  mapfile -t lines < <(readme_commands "$1" "$2")
  check "the README gives the command lines" "$3" "${#lines[@]}"
  for line in "${lines[@]}"; do
    n=$((n + 1))
    out=$work/line$n.out
    buttons=()
    readme_buttons "$line"
    run_readme_line "$line" "$out" "${buttons[@]}"
    rc=$?
    check "line $n ends with 0: $line" 0 "$rc"
    [ "$rc" = 0 ] || sed 's/^/     | /' "$out"
    readme_checks "$line" "$out"
  done
}
