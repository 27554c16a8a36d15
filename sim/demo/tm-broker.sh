# Part of scripts/demo (sourced): trackmerge's scene descriptions on the
# metadata broker. A consumer subscribes to channel 1 of
# "analytics_scene_description" through the broker stand-in (which starts
# trackmerge's chain), reads the redis channel as an ACL user of its own with
# redis-cli, and leaves again (which stops the chain). Needs $root,
# $DBUS_SYSTEM_BUS_ADDRESS, the demo's redis-server and a running trackmerge.

# Run on its own it has nothing to work on.
case $0 in */tm-broker.sh | tm-broker.sh) echo "usage: scripts/demo (which sources sim/demo/tm-broker.sh)" >&2; exit 2 ;; esac

tm_broker_channel_call() {  # METHOD
  busctl --address="$DBUS_SYSTEM_BUS_ADDRESS" call com.orvane.MetadataBroker1 \
    /com/orvane/MetadataBroker1/Producers/analytics_scene_description/Channels/1 \
    com.orvane.MetadataBroker1.Consumer "$1"
}

show_tm_broker() {
  echo "== trackmerge's scene descriptions on the metadata broker (topic analytics_scene_description, source 1)"
  local id="" socket="$root/run/redis/redis.sock" work root_password viewer_password listener
  for _ in $(seq 100); do  # until trackmerge registered its channel
    id=$(tm_broker_channel_call GetDataChannelId 2>/dev/null | sed -n 's/^s "\(.*\)"$/\1/p') && [ -n "$id" ] && break
    sleep 0.1
  done
  [ -n "$id" ] || { echo "demo: trackmerge's scene-description channel did not register with the broker" >&2; return 1; }
  echo "-- announced with (GetInfo, application data; sampleFrame cut):"
  tm_broker_channel_call GetInfo | sed 's/^s //' | python3 -c '
import json, sys
info = json.loads(json.loads(sys.stdin.read()))
for key, value in info["application"].items():
    print("   %s: %s" % (key, value if len(value) < 100 else value[:100] + " ..."))' || true
  read -r _ root_password < "$root/run/redis-access-control/credentials/root.credentials"
  viewer_password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
  # Passwords by environment and standard input, never on a command line.
  printf 'ACL SETUSER scene-viewer reset on >%s &orvane_metadata:* +subscribe +ping\n' "$viewer_password" |
    REDISCLI_AUTH=$root_password redis-cli -s "$socket" --user root >/dev/null || true
  work=$(mktemp -d "$root/tmp/tm-broker-XXXXXX")
  # Its complaints go to a file: a second Ctrl-C may stop redis under it.
  # The file is there before the listener writes it: the wait reads it at once.
  : > "$work/received.csv"
  REDISCLI_AUTH=$viewer_password redis-cli -s "$socket" --user scene-viewer --csv \
    SUBSCRIBE "orvane_metadata:v1:analytics_scene_description:$id" >> "$work/received.csv" 2> "$work/listener.err" &
  listener=$!
  tm_broker_listener=$listener
  for _ in $(seq 100); do grep -q '^"subscribe"' "$work/received.csv" && break; sleep 0.1; done
  echo "-- redis-cli as ACL user scene-viewer on orvane_metadata:v1:analytics_scene_description:$id;"
  echo "   a consumer subscribes through the broker stand-in for 3 s, then leaves:"
  tm_broker_channel_call Subscribe >/dev/null || echo "   Subscribe failed"
  sleep 3
  tm_broker_channel_call Unsubscribe >/dev/null || echo "   Unsubscribe failed"
  sleep 0.5  # the last messages on their way through redis-cli
  kill "$listener" 2>/dev/null || true
  wait "$listener" 2>/dev/null || true
  tm_broker_listener=""
  # Each message: the 8-byte time stamp (seconds, nanoseconds), then the JSON.
  python3 - "$work/received.csv" <<'PY' || echo "   (the messages could not be read)"
import codecs, json, struct, sys
count = 0
for line in open(sys.argv[1], encoding="latin-1"):
    if not line.startswith('"message",'):
        continue
    # "message","<channel>","<payload with redis-cli's escapes>"
    field = line.rstrip("\n").split('","', 2)[2][:-1]
    raw = codecs.escape_decode(field.encode("latin-1"))[0]
    seconds, nanoseconds = struct.unpack("=ii", raw[:8])
    scene = json.loads(raw[8:].decode("utf-8"))
    count += 1
    if count > 5:
        continue
    names = ["%d %s" % (o["ObjectId"], o.get("Appearance", {}).get("Class", [{}])[0].get("Type", {}).get("Name", "?"))
             for o in scene.get("Object", [])]
    print("   %d.%09d s  TimestampMono %s  objects: %s" % (seconds, nanoseconds, scene["TimestampMono"],
                                                        ", ".join(names) or "none"))
print("   %d scene descriptions received (header time = TimestampMono x 1000 ns)" % count)
PY
}
