# Part of scripts/demo (sourced): the closing summary, once scenewatch has
# ended and its analysed-scene log is whole. Needs $root, $device, $analyzed
# (the log), $walk_result (how the walk-through ended) and the walkthrough
# function; returns 1 when an object the camera names as quiet alarmed.

# Run on its own it has nothing to work on.
case $0 in */summary.sh | summary.sh) echo "usage: scripts/demo (which sources sim/demo/summary.sh)" >&2; exit 2 ;; esac

# files_in DIR EXTENSION: "DIR/ (N files: a, b, ...)" of the tree's files
# of that extension in DIR, or nothing.
files_in() {
  local names count
  names=$(cd "$root/$1" 2>/dev/null && ls -1 -- *."$2" 2>/dev/null)
  [ -n "$names" ] || return 0
  count=$(wc -l <<<"$names")
  if [ "$count" -gt 4 ]; then
    echo "$1/ ($count files: $(head -n 3 <<<"$names" | paste -sd, | sed 's/,/, /g'), ...)"
  else
    echo "$1/ ($(paste -sd, <<<"$names" | sed 's/,/, /g'))"
  fi
}

show_summary() {
  local quiet=0 log picture pictures=() logs=()
  echo "== summary ($device camera)"
  # What alarmed, read from the whole log: a quiet object that alarmed fails.
  walkthrough summary "$root/sim/events.jsonl" "$analyzed" || quiet=$?
  echo "   the HTTP walk-through: $walk_result"
  for picture in "sim/ovoverlay png" "sim/vconf png" "sim/overlay png" "sim/rectpaint png" "sim/socket-crops jpg"; do
    picture=$(files_in ${picture% *} ${picture#* })
    [ -z "$picture" ] || pictures+=("$picture")
  done
  if [ ${#pictures[@]} != 0 ]; then
    echo "   pictures:"
    printf '     %s\n' "${pictures[@]}" | clip
  fi
  for log in tmp/scenewatch.log tmp/trackmerge.log tmp/redis.log sim/events.jsonl \
    "${analyzed#"$root"/}"; do
    [ ! -e "$root/$log" ] || logs+=("$log")
  done
  [ ${#logs[@]} = 0 ] || echo "   logs and records: ${logs[*]}" | clip
  echo "   (in the device tree, named on the last line)"
  if [ "$quiet" = 1 ]; then
    echo "demo: an object that must stay quiet alarmed ($analyzed)" >&2
    return 1
  fi
}
