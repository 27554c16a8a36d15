"""The device event record (sim/events.jsonl) as the demo's steps read it."""
import json


def records(path):
    """Each complete record in order; a last line still being written ends the read."""
    try:
        lines = open(path).read().splitlines()
    except OSError:
        return
    for line in lines:
        try:
            yield json.loads(line)
        except ValueError:
            return
