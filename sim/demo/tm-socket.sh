# Part of scripts/demo (sourced): a local client of trackmerge's
# selected-metadata socket. Connecting starts channel 1's chain; the client
# prints the consolidated tracks it receives and writes their crops as JPEG
# files into the simulated device (sim/socket-crops/). Needs $root,
# build/release and trackmerge running (sim/demo/trackmerge.sh).

# Run on its own it has nothing to work on.
case $0 in */tm-socket.sh | tm-socket.sh) echo "usage: scripts/demo (which sources sim/demo/tm-socket.sh)" >&2; exit 2 ;; esac

show_trackmerge_socket() {
  local link=/run/trackmerge/selected_metadata.sock
  echo "== trackmerge: channel 1's consolidated tracks on the local socket $link"
  # A Unix socket path holds at most 107 characters, DEVICE_ROOT included.
  if [ $((${#root} + ${#link} + 2)) -gt 107 ]; then
    echo "   (skipped: the device root $root is too long for the socket's path)"
    return
  fi
  wait_for_trackmerge || { echo "demo: trackmerge is not running" >&2; return 1; }
  for _ in $(seq 50); do [ -S "$root$link" ] && break; sleep 0.1; done
  DEVICE_ROOT="$root" build/release/sim/tmsocket/tm_socket_client --socket "$link" --crops /sim/socket-crops \
    --seconds 15 --frames 4 2>&1 | clip "$root/tmp/socket-client.out" || echo "   (the client ended early)"
  echo "-- crops written (sim/socket-crops/, $(ls "$root/sim/socket-crops/" 2>/dev/null | wc -l) files; the first 5):"
  ls -l "$root/sim/socket-crops/" 2>/dev/null | sed -n '2,6p' || true
}
