#!/usr/bin/env bash
# Ctrl-C on scripts/demo, sent to its process group as a terminal sends it,
# once the HTTP walk-through is done: the demo stops scenewatch, shows what
# the programs wrote while redis, the broker and trackmerge are still up,
# stops every service it started and exits 0, its steps having gone well.
#   demo_interrupt_test.sh SOURCE_DIR
# The whole demo runs (about four minutes after its build), in the Release
# tree build/release of the checkout; where the demo never made that tree
# this is skipped, as its first build alone takes many CPU-minutes.
set -uo pipefail
cd "$1"
if [ ! -f build/release/CMakeCache.txt ]; then
  echo "skipped: no build/release in $1 (scripts/demo makes it)"
  exit 77
fi
work=$(mktemp -d /tmp/demo-interrupt-XXXXXX)
out=$work/out
root=$work/root
demo=""
finish() {
  if [ -n "$demo" ] && kill -0 "$demo" 2>/dev/null; then
    kill -TERM -- "-$demo" 2>/dev/null
    wait "$demo"
  fi
  rm -rf "$work"
}
trap finish EXIT

# In a process group of its own (setsid), as a shell's foreground job is,
# and with SIGINT handled as there (a script's background job starts with it
# ignored).
setsid env --default-signal=INT scripts/demo --root "$root" --jobs 2 > "$out" 2>&1 < /dev/null &
demo=$!

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
show_output() { echo "---- the demo's output:"; cat "$out"; }

# The build is brought up to date first; the walk-through then takes about 40 s.
deadline=$((SECONDS + 1500))
until grep -q '^== HTTP walk-through done' "$out"; do
  if ! kill -0 "$demo" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
    fail "the demo ended or took over 25 minutes before its HTTP walk-through was done"
    show_output
    exit 1
  fi
  sleep 0.2
done
bus=$(grep -o -m 1 '^== private system bus at unix:path=/tmp/scenewatch-bus-[A-Za-z0-9]*' "$out" | sed 's/.*=//')
kill -INT -- "-$demo"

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

[ "$status" = 0 ] || fail "the demo exited with status $status"
! grep -n '^demo:' "$out" || fail "the demo reported failed steps (above)"
grep -q '^== scenewatch exited with status 0$' "$out" || fail "scenewatch did not end with status 0"
# The broker show, before and after the demo's own redis restart: redis, the
# broker stand-in and trackmerge were up after Ctrl-C.
received=$(grep -c '^   [1-9][0-9]* scene descriptions received' "$out")
[ "$received" = 2 ] || fail "trackmerge's scene descriptions were received in $received of the 2 broker shows"
! grep -n 'SIGINT' "$root/tmp/redis.log" || fail "redis-server received the Ctrl-C"
# trackmerge ends with status 1 once, on the demo's redis restart; it had
# no broker to restart against otherwise.
restarts=$(grep -c '^trackmerge exited with status 1$' "$root/tmp/trackmerge.log")
[ "$restarts" = 1 ] || fail "trackmerge ended on a broker error $restarts times, not once"
[ -e "$root/.scenewatch-demo" ] || fail "the --root tree was not kept"
# The plain camera has no radar: nothing of the radar-video fusion is shown.
! grep -n 'radar-video fusion\|radar track\|radar status' "$out" || fail "radar shown on a camera without one (above)"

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

if [ "$failures" != 0 ]; then
  show_output
  exit 1
fi
echo "Ctrl-C: scenewatch stopped, the shows ran with the services up, all stopped, status 0"
