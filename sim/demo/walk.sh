# Part of scripts/demo, which sources it: how the HTTP walk-through runs
# beside scenewatch. It reads the demo's variables:
#   pid       scenewatch's process id
#   stopping  the file that exists once scenewatch is being stopped
#   url       the HTTP API's URL (api)
#   analyzed  scenewatch's analysed-scene log (for_scene)
#   loop_ms   one loop of the camera's scene, in milliseconds (for_scene)
#   walked    the file that holds the walk-through's status once it ended
#   sw_log    scenewatch's log; log_seen the file that holds how much of it
#             was shown (log_since)
#   seconds, sw_start, root, DBUS_SYSTEM_BUS_ADDRESS  for walk_end's lines
# and counts the steps that failed in walk_failures, those that a stop cut
# short in walk_cut.

walk_failures=0
walk_cut=0
# The demo's own tools beside this file.
walk_tools=$(dirname "${BASH_SOURCE[0]}")

# Sleeps whose output goes nowhere, so that a sleep a stop leaves behind
# holds no output open.
nap() { sleep "$1" >/dev/null 2>&1; }

# A terminal row: longer lines are cut, marked with " ...". clip FILE also
# writes the whole text to FILE and names it on each line it cuts; without
# FILE the heading above names the file the text comes from.
line_width=200
clip() {
  local whole=${1:-}
  if [ -n "$whole" ]; then
    mkdir -p "$(dirname "$whole")"
    tee "$whole" | awk -v w="$line_width" -v name="${whole#"${root:-}"/}" '{
      if (length($0) > w) { tail = " ... (whole in " name ")"; print substr($0, 1, w - length(tail)) tail } else print }'
  else
    awk -v w="$line_width" '{ if (length($0) > w) print substr($0, 1, w - 4) " ..."; else print }'
  fi
}

# log_since PREFIX [HEADING]: scenewatch's whole log lines written since the
# last call, each after PREFIX (HEADING first when there are any), so that
# they come in blocks between the demo's own lines, never inside them.
log_since() {
  local size shown=0
  # Most steps log nothing: no reader is started for them.
  [ -s "$sw_log" ] || return 0
  size=$(stat -c %s "$sw_log" 2>/dev/null) || return 0
  [ ! -s "$log_seen" ] || shown=$(< "$log_seen")
  [ "$shown" -lt "$size" ] || return 0
  "$walk_tools/logtail" "$sw_log" "$log_seen" "$@" || true
}

# walk_fault TEXT: a step of the walk-through that did not give what it
# shows. Once scenewatch is being stopped (Ctrl-C, or a stop from outside)
# the step was cut short, which is no failure; else it failed.
walk_fault() {
  if [ -e "$stopping" ]; then
    echo "== cut short, scenewatch is being stopped: $1"
    walk_cut=$((walk_cut + 1))
  else
    echo "demo: $1" >&2
    walk_failures=$((walk_failures + 1))
  fi
}

# api LABEL EXPECT BODY: POSTs BODY, prints the reply and scenewatch's log
# lines written meanwhile; EXPECT is "data" or the error code the step
# shows. Any other reply is a fault of the step. Once scenewatch is being
# stopped no further step is sent: each is counted as cut short.
api() {
  local reply="" ok=0 expected="data"
  if [ -e "$stopping" ]; then
    walk_cut=$((walk_cut + 1))
    return 0
  fi
  log_since "   " "-- scenewatch's log meanwhile (tmp/scenewatch.log):"
  echo "-- $1"
  reply=$(curl -s --max-time 10 -X POST --data-binary "$3" "$url") || true
  if [ -z "$reply" ]; then
    walk_fault "step \"$1\" got no reply"
    return 0
  fi
  # Whole, over as many lines as it takes: the reply is in no file.
  "$walk_tools/jsonshow" --whole "   " <<<"$reply"
  log_since "   log: "
  case "$2" in
    data) [[ $reply == *'"data": '* && $reply != *'"error": '* ]] && ok=1 ;;
    *) expected="error $2"; [[ $reply == *"\"code\": \"$2\""* ]] && ok=1 ;;
  esac
  [ "$ok" = 1 ] || walk_fault "step \"$1\" failed (expected $expected)"
}

# walk_end SECONDS: the walk-through's last line, SECONDS after its start,
# and its gist in $walked.text for the summary. A walk-through that a stop
# cut short says so, never that it is done.
walk_end() {
  if [ -e "$stopping" ] || [ "$walk_cut" != 0 ]; then
    echo "cut short after $1 s: scenewatch was being stopped ($walk_cut steps cut short)" > "$walked.text"
    echo "== HTTP walk-through cut short after $1 s: scenewatch is being stopped ($walk_cut steps cut short)"
    return
  fi
  echo "done in $1 s$([ "$walk_failures" = 0 ] || echo ", $walk_failures steps failed")" > "$walked.text"
  local runs_on=" until Ctrl-C"
  if [ -n "${seconds:-}" ]; then
    runs_on=" until $seconds s after its start"
    if [ $((SECONDS - sw_start)) -ge "$seconds" ]; then
      echo "== HTTP walk-through done in $1 s; scenewatch is stopped now: its $seconds s have passed"
      return
    fi
  fi
  echo "== HTTP walk-through done in $1 s. scenewatch runs on$runs_on;"
  echo "   to try it from another shell (README, \"Try it\"):"
  echo "   url=\$(cat $root/sim/http.url)"
  echo "   export DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SYSTEM_BUS_ADDRESS"
}

# The walk-through waits on the camera's scene, not on the clock: on a slow
# or busy machine scenewatch analyses the same scene later, and each wait
# lasts until it has analysed what the step needs. Its analysed-scene log
# (one line per scene of a motion scenario, "<scene><frame time="MS">...
# </scene>") tells how far it got: the scene time of its last whole line.
analysed_ms() {
  tail -n 1 "$analyzed" 2>/dev/null | sed -n 's|^<scene><frame time="\([0-9]*\)".*</scene>$|\1|p'
}

# for_scene MS COMMAND...: runs COMMAND until it succeeds, for MS of scene
# time that scenewatch analyses from the first try on; false when that time
# passed first, when scenewatch is being stopped or has ended, or when it
# analysed no further scene for a minute (no scene reaches it).
for_scene() {
  local wanted=$1 from="" now="" seen="" still=$SECONDS
  shift
  while :; do
    "$@" && return 0
    [ ! -e "$stopping" ] && kill -0 "$pid" 2>/dev/null || return 1
    now=$(analysed_ms)
    if [ -n "$now" ] && [ "$now" != "$seen" ]; then
      seen=$now
      still=$SECONDS
      [ -n "$from" ] || from=$now
      [ $((now - from)) -lt "$wanted" ] || return 1
    fi
    [ $((SECONDS - still)) -lt 60 ] || return 1
    nap 0.1
  done
}

# start_walk COMMAND...: runs COMMAND (the walk-through and what follows
# it) as a job in a process group of its own (set -m), which end_walk ends
# at once with everything it runs, curl and sleep too, by a TERM to the
# group. The job sets no trap: bash runs a trap that a signal brings while
# it expands a command substitution with its parser in the middle of that
# substitution, and the trap's text then fails to parse ("trap: line 2:
# unexpected EOF while looking for matching `)'"). The walk-through's
# status goes to $walked once it ended.
start_walk() {
  set -m
  (
    walk_status=0
    "$1" || walk_status=$?
    echo "$walk_status" > "$walked"
    shift
    "$@"
  ) &
  walk_pid=$!
  set +m
}
end_walk() {
  [ -n "${walk_pid:-}" ] || return 0
  kill -TERM -- "-$walk_pid" 2>/dev/null || true
  wait "$walk_pid" 2>/dev/null || true
  walk_pid=""
}
