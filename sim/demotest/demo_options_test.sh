#!/usr/bin/env bash
# scripts/demo refuses a bad option with one "demo:" line and status 2 before
# it installs packages or builds anything (which take minutes), and never
# removes a device tree it was given to keep. A run that fails once the tree
# is laid out says at the end that the tree it made is removed, and how to
# keep it. The tests of sim/demotest take the checkout as a relative path too.
#   demo_options_test.sh SOURCE_DIR
set -uo pipefail
if [ $# != 1 ] || [ ! -x "$1/scripts/demo" ]; then
  echo "usage: $0 SOURCE_DIR (a checkout, whose scripts/demo this tests)" >&2
  exit 2
fi
src=$(cd "$1" && pwd)
demo=$src/scripts/demo
work=$(mktemp -d /tmp/demo-options-XXXXXX)
trap 'rm -rf "$work"' EXIT

# What the demo runs after its checks, each recording that it was called.
mkdir "$work/bin"
for tool in dpkg dpkg-query apt-get cmake ninja; do
  cat > "$work/bin/$tool" <<STUB
#!/bin/sh
echo "$tool \$*" >> "$work/called"
exit 1
STUB
  chmod +x "$work/bin/$tool"
done

# Device roots: a file, a folder of someone else's, an earlier demo's tree
# whose redis socket path would be too long, and a new path as long.
echo keep > "$work/file"
mkdir "$work/full" && echo mine > "$work/full/mine"
long=$(printf 'x%.0s' $(seq 70))
mkdir -p "$work/kept$long/usr" && touch "$work/kept$long/.scenewatch-demo" && echo 3 > "$work/kept$long/usr/counts"

kinds=$(ls "$src/sim/devices" | paste -sd, | sed 's/,/, /g')
# The message the demo gives | its arguments (run from $work).
cases=(
  "--seconds takes a whole number of seconds|--seconds"
  "--seconds takes a whole number of seconds|--seconds 2.5"
  "--device takes a simulated camera: $kinds|--device"
  "no simulated device 'nosuch' in sim/devices; the kinds are: $kinds|--device nosuch"
  "no simulated device '../devices/plain' in sim/devices; the kinds are: $kinds|--device ../devices/plain"
  "--jobs takes a whole number above 0|--jobs"
  "--jobs takes a whole number above 0|--jobs 0"
  "--root takes a directory|--root"
  "unknown option --frobnicate|--seconds 5 --frobnicate"
  "--keep starts again on an earlier demo's tree: give it with --root DIR|--keep"
  "--keep starts again on an earlier demo's tree, and $work/none holds none; run scripts/demo --root $work/none first|--root none --keep"
  "$work/file is not a directory; give a new or empty directory to --root|--root file"
  "cannot make the directory $work/file/sub for --root (Not a directory)|--root $work/file/sub"
  "$work/full is not empty and holds no earlier demo; give a new or empty directory to --root|--root $work/full"
  "$work/new$long/run/redis/redis.sock is too long for a socket path; use a shorter --root|--root $work/new$long"
  "$work/kept$long/run/redis/redis.sock is too long for a socket path; use a shorter --root|--root $work/kept$long --seconds 5"
)

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
for case in "${cases[@]}"; do
  message=${case%%|*}
  read -ra args <<<"${case#*|}"
  rm -f "$work/called"
  (cd "$work" && PATH="$work/bin:$PATH" "$demo" "${args[@]}") > "$work/out" 2> "$work/err" < /dev/null
  status=$?
  [ "$status" = 2 ] || fail "${args[*]}: status $status, not 2"
  [ "$(cat "$work/err")" = "demo: $message" ] || fail "${args[*]}: said '$(cat "$work/err")', not 'demo: $message'"
  [ ! -s "$work/out" ] || fail "${args[*]}: printed '$(cat "$work/out")'"
  [ ! -e "$work/called" ] || fail "${args[*]}: went on to '$(head -n 1 "$work/called")'"
done

[ "$(cat "$work/file")" = keep ] || fail "the file given as --root changed"
[ "$(cat "$work/full/mine")" = mine ] || fail "the folder that holds no demo changed"
[ "$(cat "$work/kept$long/usr/counts" 2>/dev/null)" = 3 ] && [ -e "$work/kept$long/.scenewatch-demo" ] ||
  fail "the earlier demo's tree was changed by a refused run"
[ ! -e "$work/new$long" ] && [ ! -e "$work/none" ] || fail "a refused --root was made"

# Options that pass the checks go on to the packages, and the new --root is
# made first and kept when a later step fails.
rm -f "$work/called"
(cd "$work" && PATH="$work/bin:$PATH" "$demo" --root fresh --device radar --seconds 5 --jobs 1) > "$work/out" 2>&1 < /dev/null
status=$?
[ "$status" != 0 ] || fail "a run whose package check failed exited 0"
[ -s "$work/called" ] || fail "valid options did not reach the package check: $(cat "$work/out")"
[ -d "$work/fresh" ] || fail "the new --root was not made before the packages, or was removed after a failure"

# Each test of sim/demotest without the checkout, or with a folder that is
# none, says how it is called before it does anything.
for test in "$src"/sim/demotest/*.sh; do
  for args in "" "$work/full" "$src $src"; do
    (cd "$work" && "$test" $args) > "$work/out" 2> "$work/err" < /dev/null
    status=$?
    [ "$status" = 2 ] && [ ! -s "$work/out" ] &&
      [ "$(cat "$work/err")" = "usage: $test SOURCE_DIR (a checkout, whose scripts/demo this tests)" ] ||
      fail "${test##*/} '$args': status $status, said '$(cat "$work/out" "$work/err")', not its usage"
  done
done

# Past the checks, the packages (every one installed), the build (said with
# its cost, here on the one core of --jobs 1) and the layout, a step fails
# (nothing was built or installed), and the demo ends saying that the tree
# it made is removed.
mkdir "$work/laid"
stub() {
  printf '#!/bin/sh\necho "%s $*" >> "%s/called"\n%s\n' "$1" "$work" "$2" > "$work/laid/$1"
  chmod +x "$work/laid/$1"
}
stub dpkg 'echo amd64'
stub dpkg-query "echo 'install ok installed amd64'"
stub cmake 'exit 0'
for tool in ninja apt-get dbus-daemon; do stub "$tool" 'exit 1'; done
rm -f "$work/called"
(cd "$work" && PATH="$work/laid:$PATH" "$demo" --jobs 1) > "$work/out" 2> "$work/err" < /dev/null
status=$?
tree=$(sed -n 's/^== laying out the simulated device in //p' "$work/out")
said="== the device tree $tree is removed, with every file named above;
   scripts/demo --root DIR lays it in DIR and keeps it"
[ "$status" = 1 ] || fail "a run that failed after the layout: status $status, not 1"
[[ $tree == /tmp/scenewatch-demo-* ]] || fail "the demo did not lay out its device: $(cat "$work/out" "$work/err")"
grep -qxF "   here on 1 core about 9 to 30 minutes (less with a warm compiler cache); ninja shows [done, step/steps, seconds]" \
  "$work/out" || fail "the demo did not say what the build costs before it: $(cat "$work/out")"
! grep -q '^apt-get' "$work/called" || fail "the demo installed packages: $(cat "$work/called")"
[ ! -e "$tree" ] || fail "the tree the demo made ($tree) was not removed"
[ "$(tail -n 2 "$work/out")" = "$said" ] || fail "the demo ended with '$(tail -n 2 "$work/out")', not '$said'"
[ "$(tail -n 1 "$work/err")" = 'demo: a step failed (exit status 1): see the lines that start with "demo:" above' ] ||
  fail "the demo said '$(cat "$work/err")' of the failure"

[ "$failures" = 0 ] || exit 1
echo "every refusal came before the packages and the build; a failed run said where its tree is"
