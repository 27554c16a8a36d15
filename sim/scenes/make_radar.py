#!/usr/bin/env python3
"""Writes radar.jsonl: the radar product's scene. On channel 1 a person walks
left to right through the lower half of the image, seen by the detector and
the motion tracker; the radar on channel 2 follows that person, with the box
the camera sees and the range the camera model of ../devices/radar/radar.json
gives at the person's feet. In the last frame of each loop the person has
left: the detector and the tracker end the track and the radar sees nobody,
so that every loop is a track of its own. Run it again after changing the
path below."""
import json
import math

from scene_boxes import box, r

DURATION = 6.0
FPS = 5
# (detector id, tracker id, radar id, box centre at the start, velocity in
# half images per second, width, height, walking speed in m/s)
PERSON = (1, 101, 11, (-0.8, -0.45), (0.3, 0.0), 0.1, 0.3, 1.3)

with open(__file__.replace("scenes/make_radar.py", "devices/radar/radar.json")) as f:
    CAMERA = json.load(f)["camera"]


def ground_range(u, v, minimum_angle=1.0):
    """The range along the ground to the point seen at (u, v)."""
    width, height = CAMERA["resolution"]
    a = u - CAMERA["sensorOffset"][0]
    b = (v - CAMERA["sensorOffset"][1]) / (width / height)
    radius = max(math.hypot(a, b), 1e-9)
    c = CAMERA["imageToRadiansPolynomial"]
    theta = c[0] + c[1] * radius + c[2] * radius ** 2 + c[3] * radius ** 3
    pitch = math.radians(CAMERA["rotation"]["pitch"])
    roll = math.radians(CAMERA["rotation"]["roll"])
    z = (-math.sin(pitch) * math.cos(theta) + math.cos(pitch) * math.sin(roll) * (-(a / radius) * math.sin(theta))
         + math.cos(pitch) * math.cos(roll) * ((b / radius) * math.sin(theta)))
    s = math.sin(math.radians(minimum_angle))
    return -CAMERA["position"][2] / min(-s, z)


# Variances of u, du/dt, v, dv/dt, range and its rate, row by row.
COVARIANCE = [0.0] * 36
for k, value in enumerate([0.0025, 0.01, 0.0025, 0.01, 1.0, 1.0]):
    COVARIANCE[k * 7] = value

lines = [json.dumps({"scene": "radar", "duration": DURATION})]
did, tid, rid, (x0, y0), (vx, vy), w, h, speed = PERSON
STEPS = int(DURATION * FPS)
for step in range(STEPS - 1):
    t = r(step / FPS)
    b = box(x0 + vx * t, y0 + vy * t, w, h)
    detections = [{"id": did, "class": "human", "box": b, "score": 90, "status": 2, "attributes": [],
                   "classifications": [{"class": "human", "score": 90}]}]
    objects = [{"id": tid, "box": b, "polygon": [[b[0], b[3]], [b[0], b[1]], [b[2], b[1]], [b[2], b[3]]],
                "velocity": [vx, vy], "confidence": 1.5}]
    lines.append(json.dumps({"t": t, "channel": 1, "detector": {"detections": detections, "events": []}}))
    lines.append(json.dumps({"t": t, "channel": 1, "tracker": {"objects": objects, "deleted": []}}))
    distance = ground_range((b[0] + b[2]) / 2, b[3])
    radar = [{"id": rid, "class": "human", "confidence": 0.9, "box": b, "position": [r(distance), 0.0, 0.0],
              "velocity": [vx, vy], "velocity3d": [speed, 0.0, 0.0], "covariance": COVARIANCE}]
    lines.append(json.dumps({"t": t, "channel": 2, "radar": {"objects": radar}}))
t = r((STEPS - 1) / FPS)
lines.append(json.dumps({"t": t, "channel": 1, "detector": {"detections": [], "events": [{"delete": did}]}}))
lines.append(json.dumps({"t": t, "channel": 1, "tracker": {"objects": [], "deleted": [tid]}}))
lines.append(json.dumps({"t": t, "channel": 2, "radar": {"objects": []}}))

with open(__file__.replace("make_radar.py", "radar.jsonl"), "w") as out:
    out.write("\n".join(lines) + "\n")
