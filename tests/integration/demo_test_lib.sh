# What the tests of scripts/demo share (source it after setting src):
#   demo_wait OUT PID SECONDS [TEXT]   waits until the demo's output file OUT holds TEXT (default
#                                      "Press Ctrl-C", which the demo prints once it serves), the
#                                      demo (PID) ends, or SECONDS pass; 0 when TEXT came

demo_wait() {  # output pid seconds [text]
  local _
  for _ in $(seq $(($3 * 10))); do
    grep -q -- "${4:-Press Ctrl-C}" "$1" 2>/dev/null && return 0
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  grep -q -- "${4:-Press Ctrl-C}" "$1" 2>/dev/null
}
