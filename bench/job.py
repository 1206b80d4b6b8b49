"""The one job every tool in the benchmark does, in pixels of a given base."""

import math

BOX = {"x": 0.35, "y": 0.3, "w": 0.3, "h": 0.6}
KEY = (0, 255, 0)
TOLERANCE = 40  # keyed where |R - 0| + |G - 255| + |B - 0| <= 3 * 40
FEATHER = 6     # alpha *= min(1, d / 6), d the distance to the person's nearest border


def round_half_up(v):
    return int(math.floor(v + 0.5))


def target_size(base_w, base_h):
    """The person's size on the base: stretched to the box, at least 1 pixel."""
    return max(1, round_half_up(BOX["w"] * base_w)), max(1, round_half_up(BOX["h"] * base_h))


def offset(base_w, base_h):
    """Where the person's top-left pixel goes on the base."""
    return round_half_up(BOX["x"] * base_w), round_half_up(BOX["y"] * base_h)


def request(base, person, out):
    return {"op": "compose", "base": base, "person": person, "out": out, "box": BOX,
            "chroma": list(KEY), "tolerance": TOLERANCE, "feather": FEATHER}
