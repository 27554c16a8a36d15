#!/usr/bin/env bash
# What scripts/demo reads from the files the programs wrote, without the
# demo's build: what alarmed, only once the analysed-scene log holds a
# whole loop of the scene, and the missing_hardhat camera's negative case, which fails
# the demo's summary when the worker with a hard hat alarms; the device
# events summed up one line per event, binary data by its size, and the
# health reports counted apart from the frames sent under the same name;
# scenewatch's log shown in blocks of whole lines; an HTTP reply shown whole.
# No line the demo prints from them is longer than a terminal row of 200
# characters, and one it cuts names the file that holds it whole.
#   demo_shows_test.sh SOURCE_DIR
set -uo pipefail
if [ $# != 1 ] || [ ! -x "$1/scripts/demo" ]; then
  echo "usage: $0 SOURCE_DIR (a checkout, whose scripts/demo this tests)" >&2
  exit 2
fi
src=$(cd "$1" && pwd)
cd "$src"
work=$(mktemp -d /tmp/demo-shows-XXXXXX)
trap 'rm -rf "$work"' EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# no_long_lines FILE WHAT: every line within a terminal row.
no_long_lines() {
  local long
  long=$(awk 'length > 200 { print FILENAME ":" FNR ": " length " characters" }' "$1")
  [ -z "$long" ] || fail "$2: lines longer than 200 characters: $long"
}

echo "-- what alarmed, from the analysed-scene log (missing_hardhat, a loop of 6 s)"
# A scene line of the log as scenewatch writes it, at MS, with the objects
# that alarmed: "worker" (the head without a hard hat) and "hatted" (with).
scene() {
  local ms=$1 objects=""
  shift
  for object in "$@"; do
    case "$object" in
      worker) objects+='<object confidence="86" label="human_head" is_alarming="true" <attributes><attribute type=hat_type id=no_hat score=86 /></attributes> id="12"><box height="0.1" width="0.1" x="0.2" y="0.1" /></object>' ;;
      hatted) objects+='<object confidence="88" label="human_head" is_alarming="true" <attributes><attribute type=hat_type id=hard_hat score=88 /></attributes> id="11"><box height="0.1" width="0.1" x="-0.4" y="0.1" /></object>' ;;
    esac
  done
  printf '<scene><frame time="%s">%s</frame></scene>\n' "$ms" "$objects"
}
# One loop's scenes from MS on, 0.2 s apart, the worker alarming in each and
# the objects given in the middle one.
loop() {
  local from=$1 at
  shift
  for at in $(seq "$from" 200 $((from + 5800))); do
    if [ "$at" = $((from + 3000)) ]; then scene "$at" worker "$@"; else scene "$at" worker; fi
  done
}
loop 0 > "$work/one_loop"
loop 0 hatted > "$work/one_loop_hatted"
{ loop 0; loop 6000; loop 12000; } > "$work/three_loops"
{ loop 0; loop 6000 hatted; loop 12000; } > "$work/three_loops_hatted"
# The hard-hatted worker alarms in a line still being written: not yet read.
{ cat "$work/three_loops"; scene 18000 hatted | head -c 200; } > "$work/three_loops_cut"
: > "$work/empty"

quiet="human_head hat_type=hard_hat (the worker with a hard hat)"
# The log | the loops it must hold (1, as the walk-through reads it; "": the
# whole log, as the summary reads it) | exit status | a line said ("": it
# says nothing) | a line that must not be said. A loop of scenes 0.2 s apart
# spans 5.8 s.
cases=(
  "empty|1|2||"
  "one_loop_hatted|1|2||"
  "three_loops|1|0|   stayed quiet:  $quiet|alarmed too"
  "three_loops_hatted|1|1|   alarmed too:   $quiet|stayed quiet"
  "one_loop_hatted||1|   alarmed too:   $quiet|stayed quiet"
  "one_loop||0|   alarmed:       human_head hat_type=no_hat (object 12)|alarmed too"
  "three_loops_cut||0|   stayed quiet:  $quiet|alarmed too"
)
for case in "${cases[@]}"; do
  IFS='|' read -r log loops expected said unsaid <<<"$case"
  sim/demo/walkthrough missing_hardhat alarming "$work/$log" $loops > "$work/out" 2>&1
  status=$?
  [ "$status" = "$expected" ] || fail "$case: exit status $status: $(cat "$work/out")"
  if [ -z "$said" ]; then
    [ ! -s "$work/out" ] || fail "$case: said something of a log that does not hold the loop: $(cat "$work/out")"
    continue
  fi
  grep -qF -- "$said" "$work/out" || fail "$case: did not say '$said': $(cat "$work/out")"
  ! grep -qF -- "$unsaid" "$work/out" || fail "$case: said '$unsaid': $(cat "$work/out")"
  no_long_lines "$work/out" "$case"
done

echo "-- the demo's summary, with the whole log: the hard-hatted worker alarming fails it"
# The device tree as the summary reads it: the headline events sent, the
# analysed-scene log, a picture and the logs.
root=$work/root
mkdir -p "$root/sim/ovoverlay" "$root/tmp" "$root/localdata"
cat > "$root/sim/events.jsonl" <<'EVENTS'
{"op":"declare","id":3,"producer":"scenewatch Producer","keys":[{"namespace":"tnsAxis","key":"topic2","type":"string","value":"Device1Scenario1","tags":[]},{"namespace":"","key":"active","type":"bool","tags":[],"state":true}]}
{"op":"send","id":3,"producer":"scenewatch Producer","time":"2026-01-01T00:00:00Z","values":[{"namespace":"","key":"active","type":"bool","value":true}]}
{"op":"declare","id":4,"producer":"scenewatch Producer","keys":[{"namespace":"tnsAxis","key":"topic2","type":"string","value":"Device1Scenario2","tags":[]},{"namespace":"","key":"reason","type":"string","tags":[]}]}
{"op":"send","id":4,"producer":"scenewatch Producer","time":"2026-01-01T00:00:01Z","values":[{"namespace":"","key":"reason","type":"string","value":"human"}]}
EVENTS
mkdir -p "$root/sim/socket-crops"
touch "$root/sim/ovoverlay/live_camera1.png" "$root/sim/socket-crops/7.jpg" "$root/tmp/scenewatch.log"
device=missing_hardhat
analyzed=$root/localdata/analyzed_scenes.xml
walk_result="done in 50 s"
walkthrough() { sim/demo/walkthrough "$device" "$@"; }
. sim/demo/walk.sh
. sim/demo/summary.sh
# The log | the summary's status | a line it says.
cases=(
  "three_loops_hatted|1|   alarmed too:   $quiet"
  "one_loop_hatted|1|   alarmed too:   $quiet"
  "three_loops|0|   stayed quiet:  $quiet"
)
for case in "${cases[@]}"; do
  IFS='|' read -r log expected said <<<"$case"
  cp "$work/$log" "$analyzed"
  show_summary > "$work/out" 2> "$work/err"
  status=$?
  [ "$status" = "$expected" ] || fail "summary of $log: status $status: $(cat "$work/out" "$work/err")"
  grep -qxF -- "$said" "$work/out" || fail "summary of $log: did not say '$said': $(cat "$work/out")"
  for line in "== summary (missing_hardhat camera)" "   seen:    Device1Scenario1 active=true (the worker without a hard hat)" \
    "   seen:    Device1Scenario2 reason=human (the worker counted on the line)" \
    "   the HTTP walk-through: done in 50 s" "     sim/ovoverlay/ (live_camera1.png)" "     sim/socket-crops/ (7.jpg)" \
    "   logs and records: tmp/scenewatch.log sim/events.jsonl localdata/analyzed_scenes.xml"; do
    grep -qxF -- "$line" "$work/out" || fail "summary of $log: did not say '$line': $(cat "$work/out")"
  done
  if [ "$expected" = 1 ]; then
    grep -qx 'demo: an object that must stay quiet alarmed .*' "$work/err" ||
      fail "summary of $log: no \"demo:\" line for the alarm: '$(cat "$work/err")'"
  else
    [ ! -s "$work/err" ] || fail "summary of $log: said '$(cat "$work/err")' on standard error"
  fi
  no_long_lines "$work/out" "summary of $log"
done

echo "-- device events, one line per event"
events=$root/sim/events.jsonl
crop=$(head -c 30000 /dev/zero | base64 -w 0)
frame="<svg viewBox=\\\"-1 -1 2 2\\\">$(printf '<rect x=\\"0\\" y=\\"0\\" width=\\"1\\" height=\\"1\\"/>%.0s' $(seq 200))</svg>"
{
  echo '{"op":"send","id":3,"producer":"scenewatch Producer","values":[{"namespace":"","key":"active","type":"bool","value":false}]}'
  echo '{"op":"declare","id":9,"producer":"scenewatch Producer","keys":[{"namespace":"tnsAxis","key":"topic0","type":"string","value":"CameraApplicationPlatform","tags":[]},{"namespace":"tnsAxis","key":"topic1","type":"string","value":"xinternal_data","tags":[]},{"namespace":"","key":"svgframe","type":"string","tags":[]}]}'
  echo "{\"op\":\"send\",\"id\":9,\"producer\":\"scenewatch Producer\",\"values\":[{\"namespace\":\"\",\"key\":\"svgframe\",\"type\":\"string\",\"value\":\"$frame\"}]}"
  # The health monitor's reports share the event name with the frames.
  echo '{"op":"declare","id":10,"producer":"scenewatch Producer","keys":[{"namespace":"tnsAxis","key":"topic0","type":"string","value":"CameraApplicationPlatform","tags":[]},{"namespace":"tnsAxis","key":"topic1","type":"string","value":"xinternal_data","tags":[]},{"namespace":"","key":"health","type":"string","tags":[]}]}'
  for health in 0 1; do
    echo "{\"op\":\"send\",\"id\":10,\"producer\":\"scenewatch Producer\",\"values\":[{\"namespace\":\"\",\"key\":\"health\",\"type\":\"string\",\"value\":\"$health\"}]}"
    echo "{\"op\":\"send\",\"id\":9,\"producer\":\"scenewatch Producer\",\"values\":[{\"namespace\":\"\",\"key\":\"svgframe\",\"type\":\"string\",\"value\":\"<svg><desc></desc></svg>\"}]}"
  done
  echo '{"op":"declare","id":1,"producer":"trackmerge","keys":[{"namespace":"tnsAxis","key":"topic1","type":"string","value":"TrackUpdated","tags":[]}]}'
  echo "{\"op\":\"send\",\"id\":1,\"producer\":\"trackmerge\",\"values\":[{\"namespace\":\"\",\"key\":\"id\",\"type\":\"string\",\"value\":\"7\"},{\"namespace\":\"\",\"key\":\"image\",\"type\":\"string\",\"value\":\"{\\\"data\\\": \\\"$crop\\\"}\"}]}"
  echo '{"op":"send","id":1,"producer":"trackmerge","values":[{"namespace":"","key":"id","type":"string","value":"8"}]}'
  echo '{"op":"send","id":1,"producer":"trackmerge"'  # still being written
} >> "$events"
sim/demo/events "$events" > "$work/out" 2>&1 || fail "the events summary failed: $(cat "$work/out")"
# The line of each event (a pattern) | what it must hold.
cases=(
  "scenewatch Producer: Device1Scenario1 |declared 1, sent 2; e.g. active=true"
  "scenewatch Producer: Device1Scenario2 |declared 1, sent 1; e.g. reason=human"
  "scenewatch Producer: xinternal_data (svgframe) |declared 1, sent 3; e.g. svgframe=<SVG, "
  "scenewatch Producer: xinternal_data (health) |declared 1, sent 2; e.g. health=0"
  "trackmerge: TrackUpdated |declared 1, sent 2; e.g. id=7 image=<JSON with binary data, "
)
for case in "${cases[@]}"; do
  line=$(grep -F -- "${case%%|*}" "$work/out")
  [ "$(grep -cF -- "${case%%|*}" "$work/out")" = 1 ] && [[ $line == *"${case#*|}"* ]] ||
    fail "events: no one line '${case%%|*} ... ${case#*|}': $(cat "$work/out")"
done
[ "$(wc -l < "$work/out")" = 5 ] || fail "events: not one line per event: $(cat "$work/out")"
no_long_lines "$work/out" "events"
# The demo's count of health reports: the events with a health value alone.
health=$(sim/demo/events "$events" scenewatch --sent-with health)
[ "$health" = 2 ] || fail "health reports: '$health', not the 2 sent"
sim/demo/events "$events" trackmerge > "$work/out" 2>&1
[ "$(wc -l < "$work/out")" = 1 ] && grep -q TrackUpdated "$work/out" ||
  fail "events of trackmerge alone: $(cat "$work/out")"

echo "-- scenewatch's log in blocks of whole lines"
sw_log=$work/scenewatch.log
log_seen=$work/scenewatch.log.shown
printf 'first\nsecond\nthird, still being writ' > "$sw_log"
log_since "   " "-- heading" > "$work/out"
[ "$(cat "$work/out")" = $'-- heading\n   first\n   second' ] || fail "log block: '$(cat "$work/out")'"
log_since "   " "-- heading" > "$work/out"
[ ! -s "$work/out" ] || fail "a line still being written was shown: '$(cat "$work/out")'"
{
  echo "ten"
  printf 'again\n%.0s' $(seq 30)
  printf 'x%.0s' $(seq 500); echo
} >> "$sw_log"
log_since "log: " > "$work/out"
[ "$(sed -n 1p "$work/out")" = "log: third, still being written" ] &&
  [ "$(sed -n 2p "$work/out")" = "log: again (30 times)" ] && [[ $(sed -n 3p "$work/out") == "log: xxx"*" ..." ]] &&
  [ "$(wc -l < "$work/out")" = 3 ] || fail "log block of a run and a long line: '$(cat "$work/out")'"
no_long_lines "$work/out" "log block"
seq 40 | sed 's/^/line /' >> "$sw_log"
log_since "   " > "$work/out"
[ "$(sed -n 12p "$work/out")" = "   line 12" ] && [ "$(sed -n 13p "$work/out")" = "   ... 22 more lines, in ${work##*/}/scenewatch.log ..." ] &&
  [ "$(sed -n 14p "$work/out")" = "   line 35" ] && [ "$(wc -l < "$work/out")" = 19 ] ||
  fail "a long log block: '$(cat "$work/out")'"

echo "-- an HTTP reply shown whole; a cut line names the file that holds it whole"
# A reply of every shape: short members side by side, a long list, a value
# longer than a row, nesting; and a text that is not JSON.
reply=$(python3 -c 'import json; print(json.dumps({"apiVersion": "1.6", "method": "getCountingHistory",
  "data": {"intervals": [{"start": i, "total": i % 7, "human": 1} for i in range(40)], "note": "x" * 450,
  "metadata": {"objectClassifications": ["bus", "car", "human"], "end": ""}}}))')
for text in "$reply" "not json $(printf 'y%.0s' $(seq 450))" '{"data": {}}'; do
  "$src/sim/demo/jsonshow" --whole "   " <<<"$text" > "$work/out"
  no_long_lines "$work/out" "a reply shown whole"
  # Every character but the blanks, in order: nothing cut or left out.
  [ "$(tr -d ' \n' < "$work/out")" = "$(tr -d ' \n' <<<"$text")" ] || fail "a reply not shown whole: $(cat "$work/out")"
done
[ "$(cat "$work/out")" = '   {"data": {}}' ] || fail "a short reply not on one line: '$(cat "$work/out")'"
{ printf 'z%.0s' $(seq 300); echo; echo "short"; } > "$work/text"
clip "$root/tmp/tool.out" < "$work/text" > "$work/out"
no_long_lines "$work/out" "a cut line"
[[ $(sed -n 1p "$work/out") == zzz*" ... (whole in tmp/tool.out)" ]] && [ "$(sed -n 2p "$work/out")" = short ] ||
  fail "a cut line did not name its file: '$(cat "$work/out")'"
cmp -s "$work/text" "$root/tmp/tool.out" || fail "the file named does not hold the text whole"

[ "$failures" = 0 ] || exit 1
echo "what alarmed read once the log holds a whole loop; the hard-hatted worker alarming fails the summary;"
echo "events one line each, binary data by its size, the health reports counted apart; the log in blocks of"
echo "whole lines; replies shown whole; no line over 200 characters, a cut one naming the file that holds it"
