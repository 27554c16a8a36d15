#!/usr/bin/env python3
"""Writes hardhat.jsonl, the scene of the missing-hard-hat camera: on channel 1
a worker wearing a hard hat walks left to right through the lower half of the
image, and a second worker without one walks in from the right and back out.
The detector rates each person's "hat_type"; the motion tracker sees the same
people. Run it again after changing the paths below."""
import json

from scene_boxes import box, inside, r

DURATION = 6.0
FPS = 5

# (detector id, tracker id, hat worn and its score, start box centre, velocity
# in half images per second, width, height, first and last second).
PATHS = [(1, 101, ("hard_hat", 88), (-1.1, -0.3), (0.45, 0.0), 0.12, 0.5, 0.0, 5.0),
         (2, 102, ("no_hat", 86), (1.1, -0.55), (-0.35, 0.0), 0.12, 0.5, 0.4, 5.8)]
HEAD = 10  # a person's head detection has the person's id plus this


lines = [json.dumps({"scene": "hardhat", "duration": DURATION})]
seen = {}
for step in range(int(DURATION * FPS)):
    t = r(step / FPS)
    detections, objects, deleted_det, deleted_trk = [], [], [], []
    for (did, tid, (hat, hat_score), (x0, y0), (vx, vy), w, h, first, last) in PATHS:
        live = first <= t <= last
        b = box(x0 + vx * (t - first), y0 + vy * (t - first), w, h) if live else None
        if live and inside(b):
            seen[did] = True
            # Tracked and confident in every frame, as in crossing.jsonl.
            score = 86 + (did * 5 + step) % 10
            detections.append({"id": did, "class": "human", "box": b, "score": score, "status": 2, "attributes": [],
                               "classifications": [{"class": "human", "score": score}]})
            # The head, the top fifth of the person, with the hat the detector sees on it.
            head = [b[0], b[1], b[2], r(b[1] - h / 5)]
            detections.append({
                "id": did + HEAD, "class": "human_head", "box": head, "score": score, "status": 2,
                "attributes": [{"type": "hat_type", "value": hat, "score": hat_score}],
                "classifications": [{"class": "human_head", "score": score}]})
            objects.append({"id": tid, "box": b, "polygon": [[b[0], b[3]], [b[0], b[1]], [b[2], b[1]], [b[2], b[3]]],
                            "velocity": [r(vx), r(vy)], "confidence": 1.5})
        elif seen.pop(did, False):
            deleted_det += [{"delete": did}, {"delete": did + HEAD}]
            deleted_trk.append(tid)
    lines.append(json.dumps({"t": t, "channel": 1, "detector": {"detections": detections, "events": deleted_det}}))
    lines.append(json.dumps({"t": t, "channel": 1, "tracker": {"objects": objects, "deleted": deleted_trk}}))

with open(__file__.replace("make_hardhat.py", "hardhat.jsonl"), "w") as out:
    out.write("\n".join(lines) + "\n")
