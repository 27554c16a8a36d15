# Part of scripts/demo (sourced, after sim/demo/trackmerge.sh): trackmerge's
# track events. With "selected_metadata_events" on, the tracks of channel 1
# of the bundled scene go out as "TrackUpdated" (once a track has a class
# and a crop) and "TrackEnded" device events; the device event stand-in
# records them in sim/events.jsonl. Needs $root, tm_busctl and a running
# trackmerge.

# Run on its own it has nothing to work on.
case $0 in */tm-events.sh | tm-events.sh) echo "usage: scripts/demo (which sources sim/demo/tm-events.sh)" >&2; exit 2 ;; esac

tm_flag_enabled() {  # tm_flag_enabled NAME
  tm_busctl call com.orvane.FeatureFlagService1 /com/orvane/FeatureFlagService1 com.orvane.FeatureFlagService1 \
    Get as 1 "$1" 2>/dev/null | grep -q "\"$1\" true"
}

# trackmerge's TrackUpdated and TrackEnded events in the record, one line each.
tm_track_events() {
  python3 - "$root/sim/events.jsonl" <<'PY'
import json, sys
sys.path.insert(0, "sim/demo")
from event_record import records
for record in records(sys.argv[1]):
    if record.get("op") != "send" or record.get("producer") != "trackmerge":
        continue
    values = {v["key"]: v.get("value", "") for v in record.get("values", [])}
    name = values.get("topic1", "")
    if name not in ("TrackUpdated", "TrackEnded"):
        continue
    classes = ", ".join("%s %s" % (c["type"], c["score"]) for c in json.loads(values["classes"] or "[]"))
    image = json.loads(values["image"]) if values["image"] else {}
    crop = "crop %d base64 bytes" % len(image.get("data", "")) if image else "no crop"
    end = " end " + values["end_time"] if name == "TrackEnded" else ""
    print("%-12s %s  %s  start %s%s  duration %s  %s" % (name, values["id"], classes or "no class",
                                                       values["start_time"], end, values["duration"], crop))
PY
}

show_tm_events() {
  echo "== trackmerge's track events: the bundled scene's tracks as TrackUpdated and TrackEnded device events"
  local call=(call com.orvane.TrackmergeConfig1 /com/orvane/TrackmergeConfig1 com.orvane.DeviceConfig1)
  if ! tm_flag_enabled selected_metadata_events; then
    echo "-- \"selected_metadata_events\" on through the feature-flag stand-in: trackmerge restarts"
    tm_busctl call com.orvane.Standin1 /com/orvane/Standin1 com.orvane.Standin1.Control \
      SetFlag sb selected_metadata_events true
    sleep 1
  fi
  if ! wait_for_trackmerge; then
    echo "demo: trackmerge did not come up" >&2; return 1
  fi
  # A track is reported active once it has a crop: best snapshots on.
  tm_busctl "${call[@]}" Set ssss best-snapshot 1 "" '{"data":{"enabled":true}}' >/dev/null
  # The scene loops every 6 s; a track of the loop under way when trackmerge
  # started may end before it had a crop, and is reported ended only.
  # Bounded by time, not rounds: each round reads the whole record, which
  # grows with every crop.
  local events="" reported=1 deadline=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$deadline" ]; do
    events=$(tm_track_events)
    if awk '$1 == "TrackUpdated" { updated[$2] = 1 } $1 == "TrackEnded" && updated[$2] { found = 1 }
            END { exit !found }' <<<"$events"; then
      reported=0
      break
    fi
    sleep 0.1
  done
  echo "-- from sim/events.jsonl ($(grep -c . <<<"$events") events; the first 10):"
  head -n 10 <<<"${events:-(none)}" | sed 's/^/   /' | clip
  [ "$reported" = 0 ] || echo "demo: no track was reported both updated and ended within 30 s"
  return "$reported"
}
