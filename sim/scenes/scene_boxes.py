"""Boxes of the scene writers (make_*.py): normalised image coordinates,
left, top, right, bottom, rounded to four places."""


def r(x):
    return round(x, 4)


def box(cx, cy, w, h):
    return [r(cx - w / 2), r(cy + h / 2), r(cx + w / 2), r(cy - h / 2)]


def inside(b):
    return b[2] > -1.0 and b[0] < 1.0 and b[1] > -1.0 and b[3] < 1.0
