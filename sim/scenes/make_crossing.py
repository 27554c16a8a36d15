#!/usr/bin/env python3
"""Writes crossing.jsonl: people and vehicles moving through the image of
four channels, seen by the detector and the motion tracker, and by the radar
on channel 2. Run it again after changing the paths below."""
import json

from scene_boxes import box, inside, r

DURATION = 6.0
FPS = 5

# Per channel: (detector id, tracker id, class, attributes, start box centre,
# velocity in half images per second, width, height, first and last second).
PATHS = {
    1: [(1, 101, "human", [("clothing_upper_color", "red", 71)], (-1.1, -0.3), (0.45, 0.0), 0.12, 0.5, 0.0, 5.0),
        (2, 102, "car", [("vehicle_color", "white", 83)], (1.2, -0.6), (-0.6, 0.02), 0.45, 0.3, 0.4, 4.4)],
    2: [(1, 201, "human", [], (-0.8, 0.6), (0.25, -0.25), 0.1, 0.4, 0.0, 5.8),
        (2, 202, "human", [("clothing_lower_color", "blue", 64)], (0.9, 0.5), (-0.3, -0.2), 0.1, 0.42, 1.0, 5.8),
        (3, 203, "truck", [("vehicle_color", "black", 77)], (-1.3, -0.5), (0.55, 0.0), 0.6, 0.45, 2.0, 5.8)],
    3: [(1, 301, "motorcycle_bicycle", [], (1.1, -0.2), (-0.5, 0.0), 0.2, 0.35, 0.0, 4.2),
        (2, 302, "human", [("human_face_visibility", "face_visible", 58)], (0.0, 0.9), (0.0, -0.3), 0.12, 0.45, 0.6, 5.8)],
    4: [(1, 401, "bus", [("vehicle_color", "gray", 69)], (-1.4, -0.4), (0.5, 0.0), 0.9, 0.5, 0.0, 5.8),
        (2, 402, "human", [], (0.7, -0.8), (-0.05, 0.3), 0.11, 0.45, 0.2, 5.8)],
}
# The radar on channel 2: (id, class, start position in metres, velocity in m/s, first, last).
RADAR = [(11, "human", (-6.0, 12.0, 0.0), (1.2, -1.0), 0.0, 5.8),
         (12, "vehicle", (-15.0, 20.0, 0.0), (5.0, 0.0), 2.0, 5.8)]


lines = [json.dumps({"scene": "crossing", "duration": DURATION})]
steps = int(DURATION * FPS)
seen = {}
for step in range(steps):
    t = r(step / FPS)
    for channel, paths in PATHS.items():
        detections, objects, deleted_det, deleted_trk = [], [], [], []
        for (did, tid, cls, attrs, (x0, y0), (vx, vy), w, h, first, last) in paths:
            key = (channel, did)
            live = first <= t <= last
            b = box(x0 + vx * (t - first), y0 + vy * (t - first), w, h) if live else None
            if live and inside(b):
                seen[key] = True
                # Tracked and confident in every frame, in both inputs: an
                # unconfident frame drops the object from the fused scene, and
                # the alarm states go all-clear while it is still in an area.
                detections.append({
                    "id": did, "class": cls, "box": b, "score": 80 + (did * 7 + step) % 15, "status": 2,
                    "attributes": [{"type": a, "value": v, "score": s} for (a, v, s) in attrs],
                    "classifications": [{"class": cls, "score": 80 + (did * 7 + step) % 15}]})
                objects.append({"id": tid, "box": b,
                                "polygon": [[b[0], b[3]], [b[0], b[1]], [b[2], b[1]], [b[2], b[3]]],
                                "velocity": [r(vx), r(vy)], "confidence": 1.5})
            elif seen.pop(key, False):
                deleted_det.append({"delete": did})
                deleted_trk.append(tid)
        lines.append(json.dumps({"t": t, "channel": channel,
                                 "detector": {"detections": detections, "events": deleted_det}}))
        lines.append(json.dumps({"t": t, "channel": channel,
                                 "tracker": {"objects": objects, "deleted": deleted_trk}}))
    radar = []
    for (oid, cls, (x0, y0, z0), (vx, vy), first, last) in RADAR:
        if first <= t <= last:
            x, y = x0 + vx * (t - first), y0 + vy * (t - first)
            radar.append({"id": oid, "class": cls, "confidence": 0.9, "position": [r(x), r(y), z0],
                          "velocity": [vx, vy], "velocity3d": [vx, vy, 0.0],
                          "box": box(r(x / 20), r(y / 30 - 0.2), 0.1, 0.2)})
    lines.append(json.dumps({"t": t, "channel": 2, "radar": {"objects": radar}}))

with open(__file__.replace("make_crossing.py", "crossing.jsonl"), "w") as out:
    out.write("\n".join(lines) + "\n")
