#!/usr/bin/env bash
# Ctrl-C on scripts/demo, sent to its process group as a terminal sends it,
# once the HTTP walk-through is done: the demo stops scenewatch, shows what
# the programs wrote while redis, the broker and trackmerge are still up,
# ends with its summary, stops every service it started and exits 0, its
# steps having gone well, keeping the --root tree with scenewatch's log in
# it; no line it prints is longer than a terminal row of 200 characters, no
# HTTP reply is cut, no shell or tool complains and the health count is the
# event record's. A second Ctrl-C during the shows skips those left and stops
# every service at once, with no complaint of a program whose service went,
# and a tree the demo made itself is removed, as the demo says.
#   demo_interrupt_test.sh SOURCE_DIR
# The whole demo runs (about four minutes after its build, then one more),
# in the Release tree build/release of the checkout; where the demo never
# made that tree this is skipped, as its first build alone takes many
# CPU-minutes.
set -uo pipefail
if [ $# != 1 ] || [ ! -x "$1/scripts/demo" ]; then
  echo "usage: $0 SOURCE_DIR (a checkout, whose scripts/demo this tests)" >&2
  exit 2
fi
cd "$1"
if [ ! -f build/release/CMakeCache.txt ]; then
  echo "skipped: no build/release in $1 (scripts/demo makes it)"
  exit 77
fi
work=$(mktemp -d /tmp/demo-interrupt-XXXXXX)
out=$work/out
demo=""
finish() {
  if [ -n "$demo" ] && kill -0 "$demo" 2>/dev/null; then
    kill -TERM -- "-$demo" 2>/dev/null
    wait "$demo"
  fi
  rm -rf "$work"
}
trap finish EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
show_output() { echo "---- the demo's output:"; cat "$out"; }
# wait_for_line PATTERN MINUTES: until the demo printed a line that matches.
wait_for_line() {
  local deadline=$((SECONDS + $2 * 60))
  until grep -q "$1" "$out"; do
    if ! kill -0 "$demo" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
      fail "the demo ended or took over $2 minutes before it printed '$1'"
      return 1
    fi
    sleep 0.2
  done
}

# --root given or not | the line of the shows after which a second Ctrl-C
# follows ("" for none).
cases=(
  "kept|"
  "made|^== redis-server restarted"
)
for case in "${cases[@]}"; do
  kind=${case%%|*}
  second=${case#*|}
  root=$work/root
  args=(--jobs 2)
  [ "$kind" = made ] || args+=(--root "$root")
  echo "-- ${args[*]}, Ctrl-C once the HTTP walk-through is done${second:+, again at '$second'}"
  failures_before=$failures
  # In a process group of its own (setsid), as a shell's foreground job is,
  # and with SIGINT handled as there (a script's background job starts with
  # it ignored).
  setsid env --default-signal=INT scripts/demo "${args[@]}" > "$out" 2>&1 < /dev/null &
  demo=$!

  # The build is brought up to date first; the walk-through then takes about 40 s.
  if ! wait_for_line '^== HTTP walk-through done' 25; then show_output; exit 1; fi
  bus=$(grep -o -m 1 '^== private system bus at unix:path=/tmp/scenewatch-bus-[A-Za-z0-9]*' "$out" | sed 's/.*=//')
  [ "$kind" = kept ] || root=$(grep -o -m 1 '^== laying out the simulated device in /tmp/scenewatch-demo-[A-Za-z0-9]*$' "$out" | sed 's/.* //')
  kill -INT -- "-$demo"
  if [ -n "$second" ]; then
    if ! wait_for_line "$second" 10; then show_output; exit 1; fi
    kill -INT -- "-$demo"
  fi

  deadline=$((SECONDS + 600))
  while kill -0 "$demo" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.2; done
  if kill -0 "$demo" 2>/dev/null; then
    fail "the demo did not end within 10 minutes of Ctrl-C"
    show_output
    exit 1
  fi
  wait "$demo"
  status=$?
  demo=""

  grep -q '^== stopping scenewatch; what the programs wrote is shown next (Ctrl-C again stops the demo now)$' "$out" ||
    fail "the demo did not say what Ctrl-C does"
  long=$(awk 'length > 200 { print NR ": " length " characters: " substr($0, 1, 80) }' "$out")
  [ -z "$long" ] || fail "lines longer than 200 characters: $long"
  if [ -z "$second" ]; then
    grep -q '^== scenewatch exited with status 0$' "$out" || fail "scenewatch did not end with status 0"
    [ "$status" = 0 ] || fail "the demo exited with status $status"
    ! grep -n '^demo:' "$out" || fail "the demo reported failed steps (above)"
    # The broker show, before and after the demo's own redis restart: redis,
    # the broker stand-in and trackmerge were up after Ctrl-C.
    received=$(grep -c '^   [1-9][0-9]* scene descriptions received' "$out")
    [ "$received" = 2 ] || fail "trackmerge's scene descriptions were received in $received of the 2 broker shows"
    ! grep -n 'SIGINT' "$root/tmp/redis.log" || fail "redis-server received the Ctrl-C"
    # trackmerge ends with status 1 once, on the demo's redis restart; it
    # had no broker to restart against otherwise.
    restarts=$(grep -c '^trackmerge exited with status 1$' "$root/tmp/trackmerge.log")
    [ "$restarts" = 1 ] || fail "trackmerge ended on a broker error $restarts times, not once"
    # The plain camera has no radar: nothing of the radar-video fusion is shown.
    ! grep -n 'radar-video fusion\|radar track\|radar status' "$out" || fail "radar shown on a camera without one (above)"
    # Every line is the demo's own or a program's it shows: no complaint of a
    # shell or a tool reading a file before it exists.
    ! grep -nE '^(bash|grep|sed|awk|cat|ls|mv|cp|rm|stat|head|tail|kill|wc|tee|mkdir|python3): |: line [0-9]+: |^Traceback ' \
      "$out" || fail "stray errors of the demo's own scripts (above)"
    # HTTP replies are shown whole: no line of the walk-through is cut but
    # scenewatch's log lines.
    cut=$(sed -n '/^== HTTP API at /,/^== HTTP walk-through done/p' "$out" | grep -v '^   log: \|^   scenewatch: ' |
      grep ' \.\.\.$')
    [ -z "$cut" ] || fail "walk-through lines cut: $cut"
    # The health count is what the event record holds.
    said=$(sed -n 's/^== detector health reports sent (.*): \([0-9]*\)$/\1/p' "$out")
    sent=$(grep -c '"op":"send".*"key":"health"' "$root/sim/events.jsonl")
    [ -n "$said" ] && [ "$said" = "$sent" ] || fail "$said health reports said, $sent in sim/events.jsonl"
    # The summary, after the shows: the headline seen, the walk-through done.
    summary=$(sed -n '/^== summary (plain camera)$/,$p' "$out")
    for line in "   seen:    Device1Scenario1 active=true (the person in the driveway)" \
      "   the HTTP walk-through: done in "; do
      [[ $summary == *"$line"* ]] || fail "the summary did not say '$line': $summary"
    done
  else
    [ "$status" = 130 ] || fail "the demo stopped by a second Ctrl-C exited with status $status, not 130"
    [ "$(grep '^demo:' "$out")" = "demo: stopping now: the shows left are skipped and the services stopped" ] ||
      fail "the second Ctrl-C was not the one \"demo:\" line, saying that the demo stops now (above)"
    ! grep -n '^== files on the simulated device\|^== scenario engine on the bundled scene\|^== summary' "$out" ||
      fail "shows ran after the second Ctrl-C (above)"
    ! grep -n 'Error: Server closed the connection' "$out" || fail "a consumer complained of the stopped redis (above)"
  fi
  logs="tmp/scenewatch.log tmp/trackmerge.log tmp/redis.log"
  if [ "$kind" = kept ]; then
    [ -e "$root/.scenewatch-demo" ] || fail "the --root tree was not kept"
    [ "$(tail -n 2 "$out")" = "== device tree kept in $root; the logs: $logs
   scripts/demo --root $root --keep starts again on it, with what scenewatch stored" ] ||
      fail "the demo did not end naming the kept tree, its logs and how to start again on it"
    # scenewatch's log, also in the terminal, is kept in the tree.
    [ -s "$root/tmp/scenewatch.log" ] && grep -qxF -- "   $(head -n 1 "$root/tmp/scenewatch.log")" "$out" ||
      fail "scenewatch's log was not kept in tmp/scenewatch.log"
  else
    [ -n "$root" ] && [ ! -e "$root" ] || fail "the tree the demo made ('$root') was not removed"
    [ "$(tail -n 2 "$out")" = "== the device tree $root is removed, with every file named above and the logs $logs;
   scripts/demo --root DIR lays it in DIR and keeps it" ] || fail "the demo did not say at the end that it removed its tree"
  fi

  # Nothing the demo started outlives it: every service runs on its private
  # bus (the daemon itself is named by the bus's folder), and the stops are
  # sent, not waited for.
  [ -n "$bus" ] || fail "the demo printed no bus address"
  echo "$bus" > "$work/bus"
  left=""
  deadline=$((SECONDS + 60))
  while [ -n "$bus" ] && [ "$SECONDS" -lt "$deadline" ]; do
    # The pattern from a file: grep's own command line must not hold it.
    left=$(grep -lsaF -f "$work/bus" /proc/[0-9]*/environ /proc/[0-9]*/cmdline | cut -d/ -f3 | sort -u | tr '\n' ' ')
    [ -n "$left" ] || break
    sleep 0.2
  done
  [ -z "$left" ] || fail "processes of the demo still run: $(ps -o pid=,args= -p ${left// /,} 2>/dev/null)"
  [ "$failures" = "$failures_before" ] || show_output
done

[ "$failures" = 0 ] || exit 1
echo "Ctrl-C: scenewatch stopped, the shows ran with the services up, all stopped, status 0;"
echo "a second Ctrl-C: the shows left skipped, all stopped, status 130; the tree kept or removed, as said"
