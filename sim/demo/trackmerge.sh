# Part of scripts/demo (sourced): trackmerge on the simulated device, with
# the camera-services stand-in on the private system bus. The demo plays the
# service manager by trackmerge's unit description (sim/demo/supervise with
# trackmerge/resources/trackmerge.service): trackmerge is started again 2 s
# after it ends, after a feature-flag change (status 0) as after a broker
# error (status 1). Needs $root, $DBUS_SYSTEM_BUS_ADDRESS and build/release.

# Run on its own it has nothing to work on.
case $0 in */trackmerge.sh | trackmerge.sh) echo "usage: scripts/demo (which sources sim/demo/trackmerge.sh)" >&2; exit 2 ;; esac

trackmerge_bin=build/release/trackmerge/daemon/trackmerge
trackmerge_log="$root/tmp/trackmerge.log"

tm_busctl() { busctl --address="$DBUS_SYSTEM_BUS_ADDRESS" "$@"; }

start_trackmerge() {
  mkdir -p "$root/etc/trackmerge" "$root/etc/dev-conf/conf-units" "$root/run/trackmerge" \
    "$root/usr/share/trackmerge" "$root/usr/share/dbus-1/system.d"
  cp trackmerge/resources/api-def_selected-metadata_v0.yaml "$root/usr/share/trackmerge/"
  cp trackmerge/resources/com.orvane.TrackmergeConfig1.conf "$root/usr/share/dbus-1/system.d/"
  setsid build/release/platform/cameraservices/camera-services-standin --rotation 1=0 \
    --flag selected_metadata=0 --flag selected_metadata_events=0 \
    --flag selected_metadata_rtsp_producer=0 --flag trackmerge_send_top_n_alternatives=0 \
    > "$root/tmp/camera-services.out" &
  services_pid=$!
  # trackmerge reads the feature flags once at start-up: the stand-in first.
  for _ in $(seq 50); do
    grep -q '^ready$' "$root/tmp/camera-services.out" 2>/dev/null && break
    sleep 0.1
  done
  # The daemon's sockets belong to the group "sdk" and its api-def file to
  # "device-config", which a camera has: where this machine lacks them,
  # trackmerge runs over a copy of /etc/group that has them, in a private
  # mount namespace (root only).
  tm_wrapper=()
  local missing=()
  getent group sdk >/dev/null || missing+=("sdk:x:4500:")
  getent group device-config >/dev/null || missing+=("device-config:x:4501:")
  if [ ${#missing[@]} -gt 0 ] && [ "$(id -u)" -eq 0 ]; then
    { cat /etc/group; printf '%s\n' "${missing[@]}"; } > "$root/tmp/group"
    tm_wrapper=(unshare --mount --propagation private -- sh -c 'mount --bind "$0" /etc/group && shift && exec "$@"'
      "$root/tmp/group" --)
  fi
  touch "$root/tmp/trackmerge.run"
  # Until the demo removes the run file; in a session of its own, as the
  # services are, so that the terminal's Ctrl-C does not reach trackmerge. The
  # scene library is loaded by file name from the package's lib/.
  DEVICE_ROOT="$root" DEVICE_LOG_STDERR=1 LD_LIBRARY_PATH="$root/usr/local/packages/scenewatch/lib" \
    setsid sim/demo/supervise trackmerge/resources/trackmerge.service "$root/tmp/trackmerge.run" "$root/tmp/trackmerge.pid" \
    -- ${tm_wrapper[@]+"${tm_wrapper[@]}"} "$trackmerge_bin" 2>>"$trackmerge_log" &
  supervisor_pid=$!
  echo "== trackmerge started beside scenewatch (log in tmp/trackmerge.log)"
}

wait_for_trackmerge() {
  for _ in $(seq 50); do
    tm_busctl list 2>/dev/null | grep -q com.orvane.TrackmergeConfig1 && return 0
    sleep 0.1
  done
  return 1
}

# Waits until the supervisor has started trackmerge again (another process
# id than the one given) and its services are on the bus.
wait_for_trackmerge_restart() {
  for _ in $(seq 100); do
    [ "$(cat "$root/tmp/trackmerge.pid" 2>/dev/null)" != "$1" ] && wait_for_trackmerge && return 0
    sleep 0.1
  done
  return 1
}

show_trackmerge() {
  echo "== trackmerge"
  if ! wait_for_trackmerge; then
    echo "demo: trackmerge did not come up" >&2; cat "$trackmerge_log"; return 1
  fi
  echo "-- busctl list (the names on the private system bus):"
  tm_busctl list --no-pager | awk 'NR == 1 || /com\.orvane|org\.freedesktop\.systemd1/' | clip
  local call=(call com.orvane.TrackmergeConfig1 /com/orvane/TrackmergeConfig1 com.orvane.DeviceConfig1)
  echo "-- Get best-snapshot:"
  tm_busctl "${call[@]}" Get ssss best-snapshot 1 "" "" | clip
  echo "-- Set best-snapshot enabled:"
  tm_busctl "${call[@]}" Set ssss best-snapshot 1 "" '{"data":{"enabled":true}}' | clip
  tm_busctl "${call[@]}" Get ssss best-snapshot 1 "" "" | clip
  echo "-- /etc/trackmerge/config.json, rewritten:"
  clip < "$root/etc/trackmerge/config.json"
  echo "-- start-up: the detector's classes were read, the capture inputs mapped:"
  grep -a -m 1 "Mapping supported channel" "$trackmerge_log" | clip || true
  echo "-- statistics service: SummarizeAndReset b true (the JSON text it answers, whole)"
  tm_busctl --json=short call com.orvane.TrackmergeIDD1 /com/orvane/TrackmergeIDD1 com.orvane.TrackmergeIDD1 \
    SummarizeAndReset b true | python3 -c 'import json, sys; print(json.load(sys.stdin)["data"][0])' |
    sim/demo/jsonshow --whole "   " || echo "   (no answer)"
  echo "-- a feature flag changes: trackmerge restarts"
  local before
  before=$(cat "$root/tmp/trackmerge.pid")
  tm_busctl call com.orvane.Standin1 /com/orvane/Standin1 com.orvane.Standin1.Control \
    SetFlag sb trackmerge_send_top_n_alternatives true
  wait_for_trackmerge_restart "$before" || true
  echo "-- \"selected_metadata_events\" on: trackmerge restarts with its event output (device events, recorded in sim/events.jsonl):"
  before=$(cat "$root/tmp/trackmerge.pid")
  tm_busctl call com.orvane.Standin1 /com/orvane/Standin1 com.orvane.Standin1.Control \
    SetFlag sb selected_metadata_events true
  wait_for_trackmerge_restart "$before" || true
  show_trackmerge_events
  sim/demo/logtail "$trackmerge_log" "$root/tmp/trackmerge.log.shown" "   " "-- trackmerge's log (tmp/trackmerge.log):" ||
    true
}

# trackmerge's declarations and events in the device event record, one
# line per event.
show_trackmerge_events() {
  sim/demo/events "$root/sim/events.jsonl" trackmerge
}

stop_trackmerge() {
  rm -f "$root/tmp/trackmerge.run"
  [ -s "$root/tmp/trackmerge.pid" ] && kill -TERM "$(cat "$root/tmp/trackmerge.pid")" 2>/dev/null || true
  [ -n "${supervisor_pid:-}" ] && wait "$supervisor_pid" 2>/dev/null || true
  [ -n "${services_pid:-}" ] && kill "$services_pid" 2>/dev/null || true
}
