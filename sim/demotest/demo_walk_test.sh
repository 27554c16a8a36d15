#!/usr/bin/env bash
# How scripts/demo runs its HTTP walk-through beside scenewatch
# (sim/demo/walk.sh), without the demo's build: a step that goes wrong once
# scenewatch is being stopped is said to be cut short, not failed, and no
# step follows it; a walk-through cut short never says it is done; the waits
# last for the scene time scenewatch analyses, not for a number of tries;
# and the walk-through's job, ended while it expands command substitutions,
# leaves no shell error and no process behind.
#   demo_walk_test.sh SOURCE_DIR
set -uo pipefail
if [ $# != 1 ] || [ ! -x "$1/scripts/demo" ]; then
  echo "usage: $0 SOURCE_DIR (a checkout, whose scripts/demo this tests)" >&2
  exit 2
fi
src=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/demo-walk-XXXXXX)
background=""
finish() {
  [ -z "$background" ] || kill "$background" 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# eventually COMMAND...: until COMMAND succeeds, for a minute at most.
eventually() {
  local deadline=$((SECONDS + 60))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

# The demo's variables, as walk.sh reads them; scenewatch is this shell.
. "$src/sim/demo/walk.sh"
pid=$$
stopping=$work/stopping
url=http://127.0.0.1:9/api
analyzed=$work/analyzed_scenes.xml
loop_ms=6000
walked=$work/walked
sw_log=$work/scenewatch.log
log_seen=$work/scenewatch.log.shown
root=$work/root
seconds=""
sw_start=$SECONDS
DBUS_SYSTEM_BUS_ADDRESS=unix:path=/tmp/bus

# curl answers what REPLY holds (nothing: no reply); with STOP_DURING set,
# scenewatch is being stopped while it answers.
mkdir "$work/bin"
printf '#!/bin/sh\n[ -z "$STOP_DURING" ] || touch "$STOP_DURING"\nprintf "%%s" "$REPLY"\n' > "$work/bin/curl"
chmod +x "$work/bin/curl"
PATH=$work/bin:$PATH

echo "-- steps failed or cut short"
# scenewatch stopping (before the step, during it, or not) | the reply | what
# the step expects | the last line it prints on standard output | on standard
# error | the steps it counts as failed | as cut short
cut="== cut short, scenewatch is being stopped: step \"getOccupancy\""
cases=(
  "no|{\"data\": {}}|data|   {\"data\": {}}||0|0"
  "no|{\"error\": {\"code\": \"2004\"}}|data|   {\"error\": {\"code\": \"2004\"}}|demo: step \"getOccupancy\" failed (expected data)|1|0"
  "no|{\"error\": {\"code\": \"2001\"}}|2001|   {\"error\": {\"code\": \"2001\"}}||0|0"
  "no|{\"data\": {}}|2001|   {\"data\": {}}|demo: step \"getOccupancy\" failed (expected error 2001)|1|0"
  "no||data|-- getOccupancy|demo: step \"getOccupancy\" got no reply|1|0"
  "during|{\"error\": {\"code\": \"2004\"}}|data|$cut failed (expected data)||0|1"
  "during||data|$cut got no reply||0|1"
  "before|{\"data\": {}}|data|||0|1"
)
for case in "${cases[@]}"; do
  IFS='|' read -r stopped reply expect said_out said_err counted cut_short <<<"$case"
  rm -f "$stopping"
  [ "$stopped" != before ] || touch "$stopping"
  stop_during=""
  [ "$stopped" != during ] || stop_during=$stopping
  walk_failures=0
  walk_cut=0
  REPLY=$reply STOP_DURING=$stop_during api getOccupancy "$expect" '{}' > "$work/out" 2> "$work/err"
  [ "$(tail -n 1 "$work/out")" = "$said_out" ] || fail "$case: printed '$(cat "$work/out")'"
  [ "$(cat "$work/err")" = "$said_err" ] || fail "$case: said '$(cat "$work/err")' on standard error"
  [ "$walk_failures" = "$counted" ] || fail "$case: counted $walk_failures failed steps"
  [ "$walk_cut" = "$cut_short" ] || fail "$case: counted $walk_cut steps cut short"
done
rm -f "$stopping"

echo "-- the walk-through's last line"
# scenewatch stopping | steps cut short | --seconds | seconds since
# scenewatch started | the first line said
said="== HTTP walk-through"
cases=(
  "no|0||10|$said done in 42 s. scenewatch runs on until Ctrl-C;"
  "no|0|60|10|$said done in 42 s. scenewatch runs on until 60 s after its start;"
  "no|0|60|70|$said done in 42 s; scenewatch is stopped now: its 60 s have passed"
  "yes|0||10|$said cut short after 42 s: scenewatch is being stopped (0 steps cut short)"
  "yes|7|60|70|$said cut short after 42 s: scenewatch is being stopped (7 steps cut short)"
)
for case in "${cases[@]}"; do
  IFS='|' read -r stopped walk_cut seconds since first <<<"$case"
  rm -f "$stopping" "$walked.text"
  [ "$stopped" = no ] || touch "$stopping"
  sw_start=$((SECONDS - since))
  walk_end 42 > "$work/out"
  [ "$(head -n 1 "$work/out")" = "$first" ] || fail "$case: said '$(cat "$work/out")'"
  if [ "$stopped" = yes ]; then
    ! grep -n 'done\|runs on' "$work/out" || fail "$case: a walk-through cut short said it is done or runs on"
    [[ $(cat "$walked.text" 2>/dev/null) == "cut short after 42 s"* ]] || fail "$case: told the summary '$(cat "$walked.text")'"
  elif [ "$since" -lt "${seconds:-999}" ]; then
    [ "$(tail -n 2 "$work/out")" = "   url=\$(cat $root/sim/http.url)
   export DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SYSTEM_BUS_ADDRESS" ] ||
      fail "$case: no lines to paste into another shell: '$(cat "$work/out")'"
    [ "$(cat "$walked.text" 2>/dev/null)" = "done in 42 s" ] || fail "$case: told the summary '$(cat "$walked.text")'"
  else
    [ "$(wc -l < "$work/out")" = 1 ] || fail "$case: offered a program about to stop to another shell: '$(cat "$work/out")'"
  fi
done
rm -f "$stopping"
seconds=""

echo "-- waits last for scene time"
scene() { printf '<scene><frame time="%s"></frame></scene>\n' "$1" >> "$analyzed"; }
calls() { wc -l < "$work/calls" 2>/dev/null || echo 0; }
# try SUCCEED_AT: a step that records its call and succeeds at call
# SUCCEED_AT (0: never).
try() { echo call >> "$work/calls"; [ "$(calls)" = "$1" ]; }
called_more_than() { [ "$(calls)" -gt "$1" ]; }
ended() { ! kill -0 "$background" 2>/dev/null; }
# start_wait MS SUCCEED_AT: for_scene in the background; its status goes to
# $work/status.
start_wait() {
  rm -f "$work/calls" "$work/status"
  (for_scene "$1" try "$2"; echo $? > "$work/status") &
  background=$!
}
# advance LINE...: writes the lines, then waits until the wait has tried
# twice more, so that it has read them; advance_raw TEXT: the text alone,
# without the end of its line.
advance_raw() {
  local before
  before=$(calls)
  printf '%s' "$@" >> "$analyzed"
  eventually called_more_than $((before + 1)) || fail "the wait stopped trying"
}
advance() { advance_raw "$(printf '%s\n' "$@")"$'\n'; }
finished_with() {
  eventually ended || { fail "the wait did not end"; return; }
  background=""
  [ "$(cat "$work/status" 2>/dev/null)" = "$1" ] || fail "the wait ended with status $(cat "$work/status" 2>/dev/null), not $1"
}

# A loop of 6000 ms: tried for as long as the analysed scenes span less,
# however many tries that takes; a line still being written is no time.
rm -f "$analyzed"
start_wait 6000 0
advance '<scene><frame time="1000"></frame></scene>'
advance '<scene><frame time="4000"></frame></scene>' '<scene><frame time="6999"></frame></scene>'
advance_raw '<scene><frame time="9000">'
ended && fail "the wait ended before 6000 ms of scene were analysed"
printf '%s\n' '<object id="7"></object></frame></scene>' >> "$analyzed"
finished_with 1
# A step that succeeds ends the wait, at once.
start_wait 6000 3
finished_with 0
[ "$(calls)" = 3 ] || fail "the step was tried $(calls) times after it succeeded, not 3"
# scenewatch being stopped ends it, before its scene time.
start_wait 6000 0
advance '<scene><frame time="10000"></frame></scene>'
touch "$stopping"
finished_with 1
rm -f "$stopping"

echo "-- the walk-through's job ended as it expands command substitutions"
# A walk-through that never ends by itself, as the demo's steps build their
# texts, and its progress.
steps() {
  local lines=2 area=3 head='"apiVersion": "1.6"' done=0
  while :; do
    api "setConfiguration (the walk-through's scenarios: $(echo motion 1 | sed 's/^/motion /')${lines:+, crossline counting $lines}${area:+, occupancy $area})" \
      data "{$head, \"method\": \"setConfiguration\", \"params\": $(echo '{}')}" > /dev/null
    done=$((done + 1))
    echo "$done" > "$work/progress"
  done
}
after_steps() { nap 30; }
made_progress() {
  local done
  done=$(cat "$work/progress" 2>/dev/null)
  [ "${done:-0}" -ge "$1" ]
}
# Ended: nothing left in the group but processes that died and wait to be
# reaped.
group_gone() {
  local member
  for member in $(pgrep -g "$1"); do
    case "$(ps -o stat= -p "$member")" in "" | Z*) ;; *) return 1 ;; esac
  done
}
for round in $(seq 12); do
  rm -f "$work/progress" "$walked"
  REPLY='{"data": {}}' start_walk steps after_steps 2>> "$work/job.err"
  job=$walk_pid
  eventually made_progress $((round % 4 + 1)) || { fail "round $round: the walk-through made no progress"; break; }
  end_walk 2>> "$work/job.err"
  eventually group_gone "$job" || fail "round $round: processes of the job still run: $(pgrep -a -g "$job")"
  [ ! -e "$walked" ] || fail "round $round: a walk-through ended from outside wrote its status"
done
[ ! -s "$work/job.err" ] || fail "shell errors: $(sort "$work/job.err" | uniq -c)"
# A walk-through that ends writes its status; what follows it still runs.
one_step() { return 3; }
REPLY="" start_walk one_step after_steps
job=$walk_pid
eventually test -s "$walked" || fail "the walk-through's status was not written"
[ "$(cat "$walked" 2>/dev/null)" = 3 ] || fail "the walk-through's status is '$(cat "$walked" 2>/dev/null)', not 3"
group_gone "$job" && fail "what follows the walk-through did not run"
end_walk
eventually group_gone "$job" || fail "the job's sleep still runs: $(pgrep -a -g "$job")"

[ "$failures" = 0 ] || exit 1
echo "steps cut short once scenewatch stops, failed otherwise, and never said done; waits bounded by scene time;"
echo "the job ends clean"
