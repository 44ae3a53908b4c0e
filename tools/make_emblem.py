#!/usr/bin/env python3
"""Draws the companion's emblem: a blue and a red banner crossed behind a gold crest.

Writes it twice with Pillow (Debian's python3-pil), both 128x128: the emblem the status page
serves, RGB on its dark square, and the desktop icon, RGBA, whose corners around the disc and
the banners are transparent so it sits on any panel.
    /usr/bin/python3 tools/make_emblem.py src/ui/assets/emblem.png packaging/linux/grimtally-autosync.png
"""
import math
import sys

from PIL import Image

SIZE = 128
SUB = 4  # samples per pixel edge, for smooth edges

BACKGROUND = (16, 17, 22)
RING = (58, 48, 26)
BLUE = (36, 92, 196)
BLUE_DARK = (22, 56, 128)
RED = (188, 38, 42)
RED_DARK = (118, 22, 26)
POLE = (120, 98, 70)
GOLD = (222, 180, 62)
GOLD_LIGHT = (246, 214, 120)
GOLD_DARK = (140, 100, 28)


def along(x, y, x0, y0, x1, y1):
    """Position along the segment (0..1) and signed distance from its line."""
    dx, dy = x1 - x0, y1 - y0
    length = math.hypot(dx, dy)
    t = ((x - x0) * dx + (y - y0) * dy) / (length * length)
    d = ((x - x0) * dy - (y - y0) * dx) / length
    return t, d


def banner(x, y, start, end, colour, dark):
    """A pole from start to end with a cloth hanging on its upper part, swallow-tailed."""
    t, d = along(x, y, *start, *end)
    if 0.0 <= t <= 1.0 and abs(d) <= 1.6:
        return POLE
    # The cloth runs along the top of the pole, 24 px wide, with a notch cut into its
    # lower end.
    if 0.03 <= t <= 0.40 and 0 < d <= 24:
        notch = 0.40 - 0.09 * (1 - abs(d - 12) / 12)
        if t > notch:
            return None
        stripe = 0.07 <= t <= 0.10 or 0.27 <= t <= 0.30
        return dark if stripe or d > 21 else colour
    return None


def in_crest(x, y, cx=64, top=36, half=24, shoulder=66, tip=104):
    """A heater shield: straight sides down to the shoulder, then curving to a point."""
    if y < top:
        return False
    if y <= shoulder:
        return abs(x - cx) <= half
    if y > tip:
        return False
    f = (y - shoulder) / (tip - shoulder)
    return abs(x - cx) <= half * math.sqrt(max(0.0, 1 - f * f))


def sample(x, y):
    """The colour at a point, or None outside the emblem."""
    r = math.hypot(x - 64, y - 64)
    colour = BACKGROUND if r < 62 else None
    if 58 <= r <= 62:
        colour = RING
    # Blue from the upper left; red, its mirror image, from the upper right on top.
    for mirrored, c, dark in ((False, BLUE, BLUE_DARK), (True, RED, RED_DARK)):
        got = banner(128 - x if mirrored else x, y, (14, 12), (114, 116), c, dark)
        if got is not None:
            colour = got
    if in_crest(x, y):
        inner = in_crest(x, y, top=40, half=20, shoulder=66, tip=99)
        if not inner:
            return GOLD_DARK
        # A raised chevron and a bevel of light on the upper left.
        chevron = abs((y - 56) - abs(x - 64) * 0.75) <= 4 and y > 52
        if chevron:
            return GOLD_LIGHT
        if x < 64 and y < 60:
            return tuple(min(255, int(v * 1.06)) for v in GOLD)
        return GOLD
    return colour


def render():
    """The emblem on its dark square (RGB) and the icon (RGBA). Each pixel is the mean of its
    samples; in the icon only of those inside the emblem, its alpha their share."""
    square, icon = bytearray(), bytearray()
    n = SUB * SUB
    for py in range(SIZE):
        for px in range(SIZE):
            acc, inside = [0, 0, 0], 0
            for sy in range(SUB):
                for sx in range(SUB):
                    c = sample(px + (sx + 0.5) / SUB, py + (sy + 0.5) / SUB)
                    if c is None:
                        continue
                    inside += 1
                    for i in range(3):
                        acc[i] += c[i]
            square += bytes(round((acc[i] + (n - inside) * BACKGROUND[i]) / n) for i in range(3))
            # A transparent pixel keeps the background colour, for readers that drop alpha.
            rgb = [round(v / inside) for v in acc] if inside else list(BACKGROUND)
            icon += bytes(rgb + [round(255 * inside / n)])
    return bytes(square), bytes(icon)


def main():
    emblem = sys.argv[1] if len(sys.argv) > 1 else "src/ui/assets/emblem.png"
    icon = sys.argv[2] if len(sys.argv) > 2 else "packaging/linux/grimtally-autosync.png"
    square, transparent = render()
    Image.frombytes("RGB", (SIZE, SIZE), square).save(emblem, optimize=True)
    Image.frombytes("RGBA", (SIZE, SIZE), transparent).save(icon, optimize=True)


if __name__ == "__main__":
    main()
