#!/usr/bin/python3
"""Paints cover.png, the launcher's backdrop: a northern night over a snowy
range, an aurora, and a fortress on a crag to the right of the centre, where
the page keeps the picture clear of its fade and its text.

Run with Debian's python3-pil: /usr/bin/python3 page/make_cover.py [out.png]
The seed is fixed, so the picture is the same on every run.
"""

import math
import random
import sys

from PIL import Image, ImageChops, ImageDraw, ImageFilter

W, H = 1280, 720
SEED = 7311
rng = random.Random(SEED)


def mix(a, b, t):
    t = max(0.0, min(1.0, t))
    return tuple(round(a[i] + (b[i] - a[i]) * t) for i in range(3))


def hexrgb(text):
    return tuple(int(text[i:i + 2], 16) for i in (1, 3, 5))


def smooth_noise(seed, octaves):
    """A sum of sines with random phases: a cheap, smooth 1-D noise."""
    r = random.Random(seed)
    waves = [(r.uniform(0.6, 1.4) * (2 ** o) / W, r.uniform(0, math.tau), 0.55 ** o)
             for o in range(octaves)]
    norm = sum(a for _, _, a in waves)
    return lambda x: sum(a * math.sin(f * x * math.tau + p) for f, p, a in waves) / norm


# Sky: a deep night that brightens towards a cold glow behind the range.
def paint_sky():
    small = Image.new("RGB", (160, 90))
    px = small.load()
    top, middle, low = hexrgb("#050914"), hexrgb("#0c1e36"), hexrgb("#2b5470")
    glow = hexrgb("#5f8ea0")
    for y in range(90):
        v = y / 89
        base = mix(top, middle, v / 0.55) if v < 0.55 else mix(middle, low, (v - 0.55) / 0.45)
        for x in range(160):
            u = x / 159
            # The brightest part of the horizon sits behind the fortress.
            d = math.hypot((u - 0.66) * 1.2, (v - 0.72) * 2.4)
            px[x, y] = mix(base, glow, max(0.0, 0.55 - d) * 0.9)
    return small.resize((W, H), Image.BICUBIC)


def paint_stars(sky):
    layer = Image.new("RGB", (W, H))
    draw = ImageDraw.Draw(layer)
    for _ in range(520):
        x = rng.uniform(0, W)
        y = H * 0.6 * (rng.random() ** 1.6)
        b = rng.random() ** 4
        level = int(40 + 215 * b)
        tint = rng.choice([(1.0, 1.0, 1.0), (0.85, 0.92, 1.0), (1.0, 0.95, 0.85)])
        colour = tuple(int(level * t) for t in tint)
        r = 0.45 + 1.0 * b
        draw.ellipse((x - r, y - r, x + r, y + r), fill=colour)
    halo = layer.filter(ImageFilter.GaussianBlur(2.2))
    return ImageChops.add(ImageChops.add(sky, layer), halo)


# Aurora: curtains of vertical rays hanging from wavy lower edges.
def paint_aurora():
    layer = Image.new("RGB", (W, H))
    px = layer.load()
    curtains = [
        # lower edge y, amplitude, height, strength, ray seed
        (250, 55, 190, 1.00, 11),
        (190, 40, 150, 0.55, 23),
        (300, 35, 120, 0.45, 37),
    ]
    green, teal, violet = hexrgb("#3dffa6"), hexrgb("#2fd3c8"), hexrgb("#9a6bff")
    for base, amp, height, strength, seed in curtains:
        edge = smooth_noise(seed, 4)
        thick = smooth_noise(seed + 1, 3)
        rays = smooth_noise(seed + 2, 7)
        fade = smooth_noise(seed + 3, 2)
        for x in range(W):
            u = x / W
            # The band climbs from the left towards the upper right, so that
            # it arcs over the fortress.
            y0 = base + amp * edge(x) - 120 * (u - 0.5)
            h = height * (0.7 + 0.5 * thick(x))
            presence = max(0.0, 0.55 + 0.6 * fade(x)) * (0.35 + 0.65 * math.sin(math.pi * min(1.0, u * 1.15)))
            ray = 0.45 + 0.55 * max(-1.0, min(1.0, 1.6 * rays(x * 3.1)))
            a0 = strength * presence * ray
            if a0 <= 0.01:
                continue
            for y in range(max(0, int(y0 - h)), min(H, int(y0 + 14))):
                t = (y0 - y) / h
                if t < 0:
                    a = a0 * max(0.0, 1 + t * h / 14) * 0.9
                else:
                    a = a0 * max(0.0, 1 - t) ** 1.6 * (0.4 + 0.6 * min(1.0, t * 6))
                colour = mix(mix(green, teal, t * 1.4), violet, (t - 0.45) * 1.6)
                old = px[x, y]
                px[x, y] = tuple(min(255, old[i] + int(colour[i] * a * 1.05)) for i in range(3))
    soft = layer.filter(ImageFilter.GaussianBlur(14)).point(lambda v: v * 6 // 10)
    return ImageChops.add(layer.filter(ImageFilter.GaussianBlur(1.6)), soft)


def ridge(seed, base, peaks, jag):
    """Heights of a range: the highest of several sharp peaks with jagged detail."""
    noise = smooth_noise(seed, 8)
    ys, owner = [], []
    for x in range(W):
        best, who = base, None
        for i, (px_, height, slope) in enumerate(peaks):
            y = base - height + abs(x - px_) * slope
            if y < best:
                best, who = y, i
        ys.append(best + jag * noise(x * 1.7))
        owner.append(who)
    return ys, owner


def paint_range(img, seed, base, peaks, jag, rock_lit, rock_dark, snow_lit, snow_dark,
                snowline, haze, haze_amount):
    """Flat, two-tone mountains: faces turned to the left catch the aurora's
    light, the others are in blue shadow; snow covers the upper part."""
    ys, owner = ridge(seed, base, peaks, jag)
    snow_noise = smooth_noise(seed + 5, 6)
    fine = smooth_noise(seed + 6, 9)
    lean_of = random.Random(seed + 7)
    leans = [lean_of.uniform(0.15, 0.45) * lean_of.choice((-1, 1)) for _ in peaks]
    px = img.load()
    for x in range(W):
        top = ys[x]
        who = owner[x]
        if who is None:
            peak_x, peak_top, lean = x + 1, base, 0.0
        else:
            peak_x, height, _ = peaks[who]
            peak_top, lean = base - height, leans[who]
        # The snow line follows the height of the peak it belongs to, with
        # gullies where the snow reaches further down.
        drop = 0.75 + 0.3 * snow_noise(x * 2.3) + 0.18 * fine(x * 5.0)
        line = peak_top + (base - peak_top) * snowline * drop
        grain = 0.08 * fine(x * 9.0)
        for y in range(max(0, int(top)), H):
            # The crest between the lit and the shaded face leans away from
            # the vertical, which reads as a three-sided peak.
            lit = x < peak_x + (y - peak_top) * lean
            if y < line:
                colour = snow_lit if lit else snow_dark
                glow = 0.25 * (1 - (y - peak_top) / max(1.0, line - peak_top)) if lit else 0.0
                colour = mix(colour, (255, 255, 255), glow)
            else:
                colour = rock_lit if lit else rock_dark
                colour = mix(colour, rock_dark, (y - line) / 260 + grain)
            px[x, y] = mix(colour, haze, haze_amount)


def fog(img, y_mid, spread, colour, strength):
    layer = Image.new("RGB", (W, H), colour)
    mask = Image.new("L", (1, H))
    for y in range(H):
        d = (y - y_mid) / spread
        mask.putpixel((0, y), int(255 * strength * math.exp(-d * d)))
    mask = mask.resize((W, H))
    return Image.composite(layer, img, mask)


def paint_fortress(img):
    """A keep with towers on a dark crag, its windows lit."""
    draw = ImageDraw.Draw(img)
    stone, stone_lit = hexrgb("#131c28"), hexrgb("#1f2c3c")
    roof_snow = hexrgb("#c9d8e8")
    # The crag.
    crag = [(760, 720), (790, 520), (812, 470), (838, 452), (872, 440), (930, 446),
            (962, 466), (988, 500), (1010, 560), (1040, 720)]
    draw.polygon(crag, fill=stone)
    draw.polygon([(790, 520), (812, 470), (838, 452), (856, 500), (830, 560), (800, 720), (760, 720)],
                 fill=stone_lit)
    draw.polygon([(812, 470), (838, 452), (860, 452), (846, 462)], fill=hexrgb("#8fa6bf"))

    windows = []

    def tower(x, top, width, roof, bottom=470):
        draw.rectangle((x, top, x + width, bottom), fill=stone)
        draw.rectangle((x, top, x + max(2, width // 3), bottom), fill=stone_lit)
        draw.polygon([(x - 4, top), (x + width / 2, top - roof), (x + width + 4, top)], fill=stone)
        draw.polygon([(x + width / 2, top - roof), (x - 4 + (width / 2 + 4) * 0.45, top - roof * 0.55),
                      (x + width / 2, top - roof * 0.62)], fill=roof_snow)
        draw.line([(x + width / 2, top - roof), (x + width / 2, top - roof - 12)], fill=stone, width=2)
        for wy in range(top + 10, bottom - 14, 22):
            if rng.random() < 0.8:
                windows.append((x + width / 2 - 2, wy, x + width / 2 + 2, wy + 7))

    # Curtain wall with battlements.
    draw.rectangle((828, 418, 958, 470), fill=stone)
    for bx in range(828, 958, 10):
        draw.rectangle((bx, 411, bx + 5, 418), fill=stone)
    draw.line([(828, 418), (958, 418)], fill=roof_snow, width=1)
    for wx in range(840, 950, 16):
        if rng.random() < 0.6:
            windows.append((wx, 436, wx + 3, 442))
    tower(820, 382, 22, 46)
    tower(950, 392, 20, 40)
    tower(872, 330, 36, 70)  # the keep
    tower(912, 360, 18, 42)
    tower(852, 372, 16, 38)

    glow = Image.new("RGB", (W, H))
    gdraw = ImageDraw.Draw(glow)
    warm = hexrgb("#ffb45c")
    for box in windows:
        draw.rectangle(box, fill=hexrgb("#ffd08a"))
        cx, cy = (box[0] + box[2]) / 2, (box[1] + box[3]) / 2
        gdraw.ellipse((cx - 9, cy - 9, cx + 9, cy + 9), fill=mix((0, 0, 0), warm, 0.55))
    # A beacon on the keep's spire.
    gdraw.ellipse((878, 240, 902, 264), fill=hexrgb("#ff7a2e"))
    draw.ellipse((887, 250, 893, 256), fill=hexrgb("#ffe0a8"))
    return ImageChops.add(img, glow.filter(ImageFilter.GaussianBlur(7)))


def pine(draw, x, base, height, dark, snow):
    tiers = 5
    width = height * 0.42
    for i in range(tiers):
        t = i / tiers
        top = base - height * (1 - t * 0.82) - height * 0.12
        bottom = base - height * (1 - (t + 0.32) * 0.82) + height * 0.06
        half = width * (0.35 + 0.65 * (i + 1) / tiers) / 2
        draw.polygon([(x, top), (x - half, bottom), (x + half, bottom)], fill=dark)
        draw.polygon([(x, top), (x - half, bottom), (x - half * 0.45, bottom - height * 0.03)], fill=snow)
    draw.rectangle((x - height * 0.02, base - height * 0.1, x + height * 0.02, base), fill=dark)


def paint_foreground(img):
    draw = ImageDraw.Draw(img)
    shade, lit = hexrgb("#6f86a3"), hexrgb("#b9cadc")
    hill = smooth_noise(91, 5)
    px = img.load()
    for x in range(W):
        top = (640 + 26 * hill(x * 1.3) - 40 * math.exp(-((x - 1180) / 160) ** 2)
               - 30 * math.exp(-((x - 120) / 200) ** 2))
        for y in range(int(top), H):
            t = (y - top) / 80
            px[x, y] = mix(lit, shade, t + 0.25 * (x / W))
    trees = random.Random(5)
    for _ in range(34):
        x = trees.choice([trees.uniform(0, 360), trees.uniform(1000, W)])
        h = trees.uniform(60, 150)
        pine(draw, x, 690 + trees.uniform(-20, 30), h, hexrgb("#0b121b"), hexrgb("#5d7390"))
    for _ in range(22):
        x = trees.uniform(560, 1100)
        h = trees.uniform(24, 44)
        pine(draw, x, 606 + trees.uniform(-6, 10), h, hexrgb("#16212e"), hexrgb("#4c6078"))


def paint_snowfall(img):
    layer = Image.new("RGB", (W, H))
    draw = ImageDraw.Draw(layer)
    for _ in range(420):
        x, y = rng.uniform(0, W), rng.uniform(0, H)
        r = rng.uniform(0.6, 1.8)
        level = int(rng.uniform(70, 170))
        draw.ellipse((x - r, y - r, x + r, y + r), fill=(level, level, min(255, level + 20)))
    near = Image.new("RGB", (W, H))
    ndraw = ImageDraw.Draw(near)
    for _ in range(40):
        x, y = rng.uniform(0, W), rng.uniform(0, H)
        r = rng.uniform(2.5, 4.5)
        ndraw.ellipse((x - r, y - r, x + r, y + r), fill=(120, 130, 150))
    out = ImageChops.add(img, layer.filter(ImageFilter.GaussianBlur(0.6)))
    return ImageChops.add(out, near.filter(ImageFilter.GaussianBlur(2.5)))


def vignette(img):
    mask = Image.new("L", (160, 90))
    px = mask.load()
    for y in range(90):
        for x in range(160):
            d = math.hypot((x / 159 - 0.6) * 1.1, (y / 89 - 0.45) * 1.3)
            px[x, y] = int(255 * min(1.0, max(0.0, (d - 0.45) * 1.4)) * 0.6)
    mask = mask.resize((W, H), Image.BICUBIC)
    return Image.composite(Image.new("RGB", (W, H), hexrgb("#05080d")), img, mask)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "cover.png"
    img = paint_stars(paint_sky())
    img = ImageChops.add(img, paint_aurora())
    haze = hexrgb("#2c4a63")
    paint_range(img, 3, 560,
                [(120, 230, 1.1), (300, 260, 0.9), (520, 210, 1.0), (700, 300, 0.85),
                 (1010, 330, 0.8), (1200, 250, 1.0)],
                6, hexrgb("#4a6480"), hexrgb("#2c4159"), hexrgb("#c7d6e6"), hexrgb("#7b93b0"),
                0.45, haze, 0.5)
    img = fog(img, 540, 60, hexrgb("#3a5f78"), 0.45)
    paint_range(img, 17, 640,
                [(40, 250, 1.0), (260, 210, 1.15), (470, 270, 0.95), (640, 220, 1.1),
                 (1120, 300, 0.9), (1290, 230, 1.0)],
                5, hexrgb("#34485f"), hexrgb("#1b2939"), hexrgb("#e2ebf4"), hexrgb("#8aa1bf"),
                0.4, haze, 0.12)
    img = fog(img, 615, 50, hexrgb("#34566e"), 0.35)
    img = paint_fortress(img)
    img = fog(img, 700, 70, hexrgb("#2d4a60"), 0.25)
    paint_foreground(img)
    img = paint_snowfall(img)
    img = vignette(img)
    img.convert("RGB").save(out, optimize=True)


if __name__ == "__main__":
    main()
