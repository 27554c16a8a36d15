# Part of scripts/demo (sourced): trackmerge's SD-card log. An SD card with
# the log directory is laid into the simulated device; trackmerge's first
# tick (10 s after its start) finds it and starts fusion on channel 1 by
# itself, whatever the feature flags, and the scene descriptions go to one
# file per UTC hour. A file is written out as its buffer fills and when
# trackmerge stops, so it stays in the --root tree.
# Needs $root; call start_tm_sdcard right after start_trackmerge, and
# show_tm_sdcard among the shows.

# Run on its own it has nothing to work on.
case $0 in */tm-sdcard.sh | tm-sdcard.sh) echo "usage: scripts/demo (which sources sim/demo/tm-sdcard.sh)" >&2; exit 2 ;; esac

tm_sdcard_dir=var/spool/storage/areas/SD_DISK/root/trackmerge

start_tm_sdcard() {
  mkdir -p "$root/$tm_sdcard_dir"
  echo "== SD card in the simulated device: trackmerge logs channel 1's scene descriptions to $tm_sdcard_dir/<UTC hour>.json"
}

# The hour's files so far and the beginning of the first.
show_tm_sdcard() {
  local file shown=0
  echo "== trackmerge's SD-card log ($tm_sdcard_dir):"
  for file in "$root/$tm_sdcard_dir"/*.json; do
    [ -s "$file" ] || continue
    echo "   ${file##*/}: $(stat -c %s "$file") bytes so far$([ "$shown" = 1 ] || echo ", its beginning:")"
    [ "$shown" = 1 ] || echo "   $(head -c 150 "$file" | tr -d '\n') ..."
    shown=1
  done
  [ "$shown" = 1 ] || echo "   nothing yet (trackmerge writes a file out as its buffer fills and when it stops)"
}
