#!/usr/bin/env python3
"""Draws Quillbox's program icon and default home background picture.

The generated files are committed to the repository; neither the build nor
CI runs this script. Run it by hand after changing a drawing, then commit the
results:

    /usr/bin/python3 tools/make_images.py   (Debian Python with apt-get install python3-pil)

It writes:
    assets/icon/quillbox.ico            17 images: 4-bit at 16 and 32 px; 8-, 24-
                                        and 32-bit at 16, 32, 48, 128 and 256 px
                                        (the 256 px ones PNG-compressed, the others
                                        classic DIBs with AND masks)
    assets/icon/quillbox-{16,32,48,128,256}.png   the 32-bit images, for Linux
                                        (the 48 px one is also the phone page's icon)
    assets/background/default.jpg       1200 x 1600 baseline JPEG, quality 85

Everything is drawn from vector shapes rendered at a multiple of the target
size and reduced by area averaging (anti-aliasing). The 16 and 32 px icons use
simplified, pixel-aligned drawings so that they stay legible. The ICO and PNG
containers are written here byte by byte; the output is byte-exactly
reproducible for a given Pillow/zlib/libjpeg build (no time stamps, no random
state: the background's grain comes from a fixed SHAKE-256 stream).
"""

import hashlib
import math
import os
import struct
import zlib
from array import array

from PIL import Image, ImageChops, ImageDraw, ImageFilter, ImageMath

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ICON_DIR = os.path.join(ROOT, "assets", "icon")
BACKGROUND_DIR = os.path.join(ROOT, "assets", "background")

# Product colours.
NAVY_DARK = (0x1A, 0x1A, 0x2E)
NAVY_MID = (0x16, 0x21, 0x3E)
NAVY_BLUE = (0x0F, 0x34, 0x60)
CYAN = (0x00, 0xD9, 0xFF)
GREEN = (0x00, 0xFF, 0x88)
WHITE = (0xFF, 0xFF, 0xFF)


def hexrgb(text):
    return tuple(int(text[i:i + 2], 16) for i in (1, 3, 5))


# --------------------------------------------------------------------------
# Geometry helpers (all coordinates in drawing units, floats)


def bezier2(p0, c, p1, t):
    u = 1.0 - t
    return (u * u * p0[0] + 2 * u * t * c[0] + t * t * p1[0],
            u * u * p0[1] + 2 * u * t * c[1] + t * t * p1[1])


def arc(cx, cy, r, a0, a1, steps):
    return [(cx + r * math.cos(a0 + (a1 - a0) * i / steps),
             cy + r * math.sin(a0 + (a1 - a0) * i / steps)) for i in range(steps + 1)]


def rounded_rect(x0, y0, x1, y1, r, r_bottom=None, steps=24):
    """Outline of a rectangle with rounded corners (top radius r, bottom r_bottom)."""
    rb = r if r_bottom is None else r_bottom
    pts = []
    h = math.pi / 2
    if r > 0:
        pts += arc(x1 - r, y0 + r, r, -h, 0, steps)
    else:
        pts.append((x1, y0))
    if rb > 0:
        pts += arc(x1 - rb, y1 - rb, rb, 0, h, steps)
        pts += arc(x0 + rb, y1 - rb, rb, h, 2 * h, steps)
    else:
        pts += [(x1, y1), (x0, y1)]
    if r > 0:
        pts += arc(x0 + r, y0 + r, r, 2 * h, 3 * h, steps)
    else:
        pts.append((x0, y0))
    return pts


def superellipse_rect(x0, y0, x1, y1, r, steps=40):
    """A rounded square whose corners are smoother than circular arcs (squircle corners)."""
    pts = []
    corners = [(x1 - r, y0 + r, -math.pi / 2), (x1 - r, y1 - r, 0.0),
               (x0 + r, y1 - r, math.pi / 2), (x0 + r, y0 + r, math.pi)]
    n = 4.0
    for cx, cy, a0 in corners:
        for i in range(steps + 1):
            a = a0 + (math.pi / 2) * i / steps
            c, s = math.cos(a), math.sin(a)
            x = cx + r * math.copysign(abs(c) ** (2 / n), c)
            y = cy + r * math.copysign(abs(s) ** (2 / n), s)
            pts.append((x, y))
    return pts


def circle(cx, cy, r, steps=48):
    return arc(cx, cy, r, 0, 2 * math.pi, steps)[:-1]


def offset_curve(points, widths):
    """Closed outline of a stroke of varying width along a polyline (round-ish ends)."""
    left, right = [], []
    n = len(points)
    for i, (x, y) in enumerate(points):
        xa, ya = points[max(i - 1, 0)]
        xb, yb = points[min(i + 1, n - 1)]
        dx, dy = xb - xa, yb - ya
        d = math.hypot(dx, dy) or 1.0
        nx, ny = -dy / d, dx / d
        w = widths[i] / 2
        left.append((x + nx * w, y + ny * w))
        right.append((x - nx * w, y - ny * w))
    return left + right[::-1]


class Feather:
    """A quill feather along a quadratic Bezier axis from the quill tip p0 to the top p1."""

    def __init__(self, p0, p1, bend, vane_start, width_left, width_right,
                 notches=(), tip_round=0.5, base_rise=0.62, steps=160):
        self.p0, self.p1 = p0, p1
        mx, my = (p0[0] + p1[0]) / 2, (p0[1] + p1[1]) / 2
        dx, dy = p1[0] - p0[0], p1[1] - p0[1]
        length = math.hypot(dx, dy)
        nx, ny = -dy / length, dx / length  # left normal (screen coordinates)
        self.ctrl = (mx + nx * bend, my + ny * bend)
        self.vane_start = vane_start
        self.wl, self.wr = width_left, width_right
        self.notches = notches
        self.tip_round = tip_round
        self.base_rise = base_rise
        self.steps = steps

    def point(self, t):
        return bezier2(self.p0, self.ctrl, self.p1, t)

    def normal(self, t):
        a = self.point(max(t - 1e-3, 0.0))
        b = self.point(min(t + 1e-3, 1.0))
        dx, dy = b[0] - a[0], b[1] - a[1]
        d = math.hypot(dx, dy)
        return (-dy / d, dx / d)

    def profile(self, t):
        """Half-width factor 0..1 along the axis."""
        if t <= self.vane_start:
            return 0.0
        s = (t - self.vane_start) / (1.0 - self.vane_start)
        rise = self.base_rise
        peak = rise / (rise + self.tip_round)
        value = (s ** rise) * ((1.0 - s) ** self.tip_round)
        top = (peak ** rise) * ((1.0 - peak) ** self.tip_round)
        return min(value / top, 1.0)

    def edge(self, t, side, factor=1.0):
        x, y = self.point(t)
        nx, ny = self.normal(t)
        w = (self.wl if side > 0 else self.wr) * self.profile(t) * factor
        return (x + nx * w * side, y + ny * w * side)

    def vane_outline(self):
        n = self.steps
        ts = [self.vane_start + (1.0 - self.vane_start) * i / n for i in range(n + 1)]

        def side_points(side):
            pts = []
            cuts = [c for c in self.notches if c[0] == side]
            for t in ts:
                pts.append(self.edge(t, side))
                for _, tn, depth, span in cuts:
                    if t < tn <= t + (1.0 - self.vane_start) / n:
                        # A slit running from the edge down towards the shaft.
                        pts.append(self.edge(tn, side))
                        pts.append(self.edge(tn - span, side, 1.0 - depth))
                        pts.append(self.edge(tn - span * 0.55, side, 0.985))
            return pts

        left = side_points(+1)
        right = side_points(-1)
        return left + right[::-1]

    def shaft(self, t0, t1, w0, w1, steps=60):
        pts, widths = [], []
        for i in range(steps + 1):
            t = t0 + (t1 - t0) * i / steps
            pts.append(self.point(t))
            widths.append(w0 + (w1 - w0) * i / steps)
        return offset_curve(pts, widths)


# --------------------------------------------------------------------------
# Raster helpers


class Canvas:
    """An RGBA drawing surface in drawing units, rendered `ss` times larger than `size`."""

    def __init__(self, size, units, ss):
        self.size = size
        self.px = size * ss
        self.k = self.px / units
        self.img = Image.new("RGBA", (self.px, self.px), (0, 0, 0, 0))

    def _pts(self, pts):
        return [(x * self.k, y * self.k) for x, y in pts]

    def mask(self, *polys):
        m = Image.new("L", (self.px, self.px), 0)
        d = ImageDraw.Draw(m)
        for p in polys:
            d.polygon(self._pts(p), fill=255)
        return m

    def paint(self, mask, fill, opacity=1.0):
        """fill: an (r, g, b) colour or an RGB image of canvas size."""
        if isinstance(fill, tuple):
            layer = Image.new("RGBA", (self.px, self.px), fill + (255,))
        else:
            layer = fill.convert("RGBA")
        if opacity < 1.0:
            mask = mask.point(lambda v: int(round(v * opacity)))
        layer.putalpha(mask)
        self.img = Image.alpha_composite(self.img, layer)

    def fill(self, poly, fill, opacity=1.0):
        self.paint(self.mask(poly), fill, opacity)

    def linear(self, p0, p1, stops):
        return linear_gradient(self.px, self.px, (p0[0] * self.k, p0[1] * self.k),
                               (p1[0] * self.k, p1[1] * self.k), stops)

    def result(self):
        return downsample(self.img, self.size)


def downsample(img, size):
    """Area-average reduction with premultiplied alpha."""
    return img.convert("RGBa").resize((size, size), Image.BOX).convert("RGBA")


def ramp_lut(stops):
    """256-entry colour ramps (three lists) from [(pos 0..1, (r, g, b)), ...]."""
    luts = ([], [], [])
    for i in range(256):
        t = i / 255.0
        for (a, ca), (b, cb) in zip(stops, stops[1:]):
            if t <= b or (b, cb) == stops[-1]:
                f = 0.0 if b == a else min(max((t - a) / (b - a), 0.0), 1.0)
                f = f * f * (3 - 2 * f) if len(stops) > 2 else f
                for c in range(3):
                    luts[c].append(int(round(ca[c] + (cb[c] - ca[c]) * f)))
                break
    return luts


def axis_image(w, h, values, horizontal):
    """An 'F' image that varies along one axis only."""
    n = w if horizontal else h
    strip = Image.frombytes("F", (n, 1) if horizontal else (1, n),
                            array("f", values).tobytes())
    return strip.resize((w, h), Image.NEAREST)


def param_image(w, h, p0, p1):
    """'L' image of t = projection of each pixel centre onto p0->p1, scaled to 0..255."""
    dx, dy = p1[0] - p0[0], p1[1] - p0[1]
    dd = dx * dx + dy * dy
    gx = axis_image(w, h, [255.0 * dx * (x + 0.5 - p0[0]) / dd for x in range(w)], True)
    gy = axis_image(w, h, [255.0 * dy * (y + 0.5 - p0[1]) / dd for y in range(h)], False)
    return ImageMath.eval("convert(min(max(a + b, 0), 255), 'L')", a=gx, b=gy)


def colorize(t_img, stops):
    r, g, b = ramp_lut(stops)
    return Image.merge("RGB", (t_img.point(r), t_img.point(g), t_img.point(b)))


def linear_gradient(w, h, p0, p1, stops):
    return colorize(param_image(w, h, p0, p1), stops)


def radial_alpha(w, h, cx, cy, r, peak, power=2.0):
    """'L' image: peak at (cx, cy) falling smoothly to 0 at radius r."""
    gx = axis_image(w, h, [((x + 0.5 - cx) / r) ** 2 for x in range(w)], True)
    gy = axis_image(w, h, [((y + 0.5 - cy) / r) ** 2 for y in range(h)], False)
    d = ImageMath.eval("min(a + b, 1.0)", a=gx, b=gy)
    # (1 - d)^power, smooth at the centre and at the rim.
    f = ImageMath.eval("(1.0 - d)", d=d)
    g = f
    for _ in range(int(power) - 1):
        g = ImageMath.eval("g * f", g=g, f=f)
    return ImageMath.eval("convert(g * %f, 'L')" % (peak * 255.0), g=g)


# --------------------------------------------------------------------------
# The icon drawings


def draw_full(size):
    """The detailed drawing (48 px and larger), in a 256-unit square."""
    ss = max(4, 2048 // size)
    cv = Canvas(size, 256, ss)

    # Tile: a navy squircle with a diagonal gradient and a faint cyan rim.
    tile = superellipse_rect(10, 10, 246, 246, 62)
    cv.fill(tile, cv.linear((10, 10), (246, 246),
                            [(0.0, hexrgb("#174a86")), (0.45, NAVY_BLUE),
                             (1.0, NAVY_DARK)]))
    glow = radial_alpha(cv.px, cv.px, 150 * cv.k, 92 * cv.k, 150 * cv.k, 0.30)
    tile_mask = cv.mask(tile)
    cv.paint(ImageChops.multiply(glow, tile_mask), CYAN)
    rim_inner = superellipse_rect(14, 14, 242, 242, 58)
    rim = ImageChops.subtract(tile_mask, cv.mask(rim_inner))
    cv.paint(rim, cv.linear((10, 10), (246, 246),
                            [(0.0, CYAN), (1.0, GREEN)]), 0.28)

    feather = Feather(p0=(100, 190), p1=(206, 22), bend=-14, vane_start=0.25,
                      width_left=34, width_right=25, tip_round=0.40, base_rise=0.85,
                      notches=[(-1, 0.50, 0.55, 0.07), (+1, 0.76, 0.5, 0.06),
                               (+1, 0.46, 0.45, 0.06)])

    # Box interior seen from above: back wall lighter, floor dark towards the front.
    inside = [(62, 128), (194, 128), (206, 152), (50, 152)]
    cv.fill(inside, cv.linear((0, 128), (0, 152),
                              [(0.0, hexrgb("#1d3f6e")), (0.35, hexrgb("#0c1c3a")),
                               (1.0, hexrgb("#050d1f"))]))
    cv.fill([(62, 128), (194, 128), (195, 131), (61, 131)], hexrgb("#9fc4de"), 0.55)

    # Feather shadow on the tile.
    shadow = cv.mask(feather.vane_outline(), feather.shaft(0.0, 0.3, 8, 9))
    shadow = shadow.transform(shadow.size, Image.AFFINE,
                              (1, 0, -5 * cv.k, 0, 1, -7 * cv.k), Image.BILINEAR)
    shadow = shadow.filter(ImageFilter.GaussianBlur(7 * cv.k))
    cv.paint(shadow, (0, 0, 0), 0.45)

    # Quill (bare shaft) and vane.
    cv.fill(feather.shaft(0.0, 0.34, 6, 9), hexrgb("#dff6ff"))
    cv.fill(feather.vane_outline(),
            cv.linear((124, 150), (200, 30), [(0.0, CYAN), (1.0, GREEN)]))
    # Soft light on the left half of the vane.
    half = [feather.point(0.28 + 0.72 * i / 80) for i in range(81)]
    half += [feather.edge(0.28 + 0.72 * i / 80, +1) for i in range(80, -1, -1)]
    cv.fill(half, WHITE, 0.16)
    # Shaft (rachis) through the vane.
    # At least about 1.3 px wide at the base so that it survives at 48 px.
    cv.fill(feather.shaft(0.30, 0.97, max(5.5, 340.0 / size), max(1.6, 150.0 / size)),
            hexrgb("#0b2346"), 0.85)

    # Box front face with a bright lip and three "typing" dots.
    front = rounded_rect(50, 152, 206, 222, 3, 18)
    cv.fill(front, cv.linear((50, 152), (206, 222),
                             [(0.0, hexrgb("#f4fbff")), (1.0, hexrgb("#c9e1f2"))]))
    cv.fill(rounded_rect(50, 152, 206, 157, 3, 0), WHITE)
    cv.fill(rounded_rect(50, 157, 206, 160, 0, 0), hexrgb("#9fc4de"), 0.45)
    dots = cv.linear((95, 0), (161, 0), [(0.0, CYAN), (1.0, GREEN)])
    for x in (104, 128, 152):
        cv.fill(circle(x, 189, 9), dots)
    return cv.result()


def draw_small(size):
    """The simplified drawing for 32 px, pixel-aligned on a 32-unit grid."""
    ss = 32
    cv = Canvas(size, 32, ss)
    tile = superellipse_rect(1, 1, 31, 31, 8)
    cv.fill(tile, cv.linear((1, 1), (31, 31),
                            [(0.0, hexrgb("#174a86")), (0.5, NAVY_BLUE), (1.0, NAVY_DARK)]))
    tile_mask = cv.mask(tile)
    rim = ImageChops.subtract(tile_mask, cv.mask(superellipse_rect(2, 2, 30, 30, 7)))
    cv.paint(rim, CYAN, 0.22)
    cv.fill(rounded_rect(6, 17, 26, 20, 1), hexrgb("#07122a"))
    feather = Feather(p0=(13, 23), p1=(25, 3.5), bend=-1.2, vane_start=0.28,
                      width_left=4.6, width_right=3.4, tip_round=0.42,
                      notches=[(-1, 0.52, 0.6, 0.08)])
    cv.fill(feather.shaft(0.0, 0.36, 1.2, 1.6), hexrgb("#dff6ff"))
    cv.fill(feather.vane_outline(),
            cv.linear((15, 19), (25, 4), [(0.0, CYAN), (1.0, GREEN)]))
    cv.fill(feather.shaft(0.34, 0.95, 1.0, 0.5), hexrgb("#0b2346"), 0.85)
    cv.fill(rounded_rect(6, 19, 26, 28, 1, 3), hexrgb("#eef8ff"))
    for x in (12, 15, 18):
        cv.fill(rounded_rect(x, 22, x + 2, 24, 0.6), cv.linear((12, 0), (20, 0),
                                                             [(0.0, CYAN), (1.0, GREEN)]))
    return cv.result()


def draw_tiny(size):
    """The simplified drawing for 16 px, pixel-aligned on a 16-unit grid."""
    ss = 64
    cv = Canvas(size, 16, ss)
    tile = superellipse_rect(0, 0, 16, 16, 4.5)
    cv.fill(tile, cv.linear((0, 0), (16, 16),
                            [(0.0, hexrgb("#174a86")), (0.5, NAVY_BLUE), (1.0, NAVY_DARK)]))
    cv.fill(rounded_rect(3, 9, 13, 10, 0), hexrgb("#07122a"))
    feather = Feather(p0=(6.0, 12.0), p1=(14.2, 1.0), bend=-0.6, vane_start=0.26,
                      width_left=3.3, width_right=2.5, tip_round=0.40, base_rise=0.8)
    cv.fill(feather.shaft(0.0, 0.4, 1.0, 1.2), hexrgb("#dff6ff"))
    cv.fill(feather.vane_outline(),
            cv.linear((8, 9), (13, 2), [(0.0, CYAN), (1.0, GREEN)]))
    cv.fill(feather.shaft(0.36, 0.92, 0.9, 0.6), hexrgb("#0b2346"), 0.9)
    cv.fill(rounded_rect(3, 10, 13, 14, 0, 1), hexrgb("#eef8ff"))
    return cv.result()


def icon_image(size):
    if size <= 16:
        return draw_tiny(size)
    if size <= 32:
        return draw_small(size)
    return draw_full(size)


# --------------------------------------------------------------------------
# Colour reduction for the palette images


MASK_THRESHOLD = 128  # alpha below this is transparent in the AND mask


def opaque_rgb(img):
    """RGB of the visible pixels on black (the transparent ones become black)."""
    alpha = img.getchannel("A")
    solid = alpha.point(lambda a: 255 if a >= MASK_THRESHOLD else 0)
    rgb = img.convert("RGB")
    return Image.composite(rgb, Image.new("RGB", img.size, (0, 0, 0)), solid), solid


def palettize(img, colors):
    """(palette of `colors` (r, g, b), index bytes, solid mask); index 0 is transparent black."""
    rgb, solid = opaque_rgb(img)
    q = rgb.quantize(colors=colors - 1, method=Image.Quantize.MEDIANCUT,
                     dither=Image.Dither.NONE if colors <= 16 else Image.Dither.FLOYDSTEINBERG)
    pal = q.getpalette()[:3 * (colors - 1)]
    pal += [0] * (3 * (colors - 1) - len(pal))
    palette = [(0, 0, 0)] + [tuple(pal[i:i + 3]) for i in range(0, len(pal), 3)]
    idx = bytes(i + 1 for i in q.tobytes())
    sm = solid.tobytes()
    idx = bytes(v if s else 0 for v, s in zip(idx, sm))
    return palette, idx, solid


# --------------------------------------------------------------------------
# Writers: PNG and ICO/DIB


def png_bytes(width, height, color_type, bit_depth, raw_rows, palette=None, trns=None):
    """A minimal PNG (IHDR, PLTE, tRNS, IDAT, IEND) with per-row adaptive filtering."""
    bpp = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[color_type]

    def paeth(a, b, c):
        p = a + b - c
        pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
        if pa <= pb and pa <= pc:
            return a
        return b if pb <= pc else c

    out = bytearray()
    prev = bytes(len(raw_rows[0]))
    for row in raw_rows:
        n = len(row)
        cands = []
        cands.append((0, row))
        cands.append((1, bytes((row[i] - (row[i - bpp] if i >= bpp else 0)) & 255
                               for i in range(n))))
        cands.append((2, bytes((row[i] - prev[i]) & 255 for i in range(n))))
        cands.append((3, bytes((row[i] - (((row[i - bpp] if i >= bpp else 0) + prev[i]) >> 1))
                               & 255 for i in range(n))))
        cands.append((4, bytes((row[i] - paeth(row[i - bpp] if i >= bpp else 0, prev[i],
                                               prev[i - bpp] if i >= bpp else 0)) & 255
                               for i in range(n))))
        if color_type == 3:
            ftype, data = cands[0]
        else:
            ftype, data = min(cands, key=lambda c: sum(v if v < 128 else 256 - v for v in c[1]))
        out.append(ftype)
        out += data
        prev = row

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, bit_depth, color_type, 0, 0, 0))
    if palette is not None:
        png += chunk(b"PLTE", b"".join(bytes(c) for c in palette))
    if trns is not None:
        png += chunk(b"tRNS", trns)
    comp = zlib.compressobj(9, zlib.DEFLATED, 15, 9, zlib.Z_DEFAULT_STRATEGY)
    png += chunk(b"IDAT", comp.compress(bytes(out)) + comp.flush())
    png += chunk(b"IEND", b"")
    return png


def rows_of(data, stride, height):
    return [data[y * stride:(y + 1) * stride] for y in range(height)]


def png_rgba(img):
    w, h = img.size
    return png_bytes(w, h, 6, 8, rows_of(img.tobytes(), w * 4, h))


def png_rgb_keyed(img):
    """24-bit PNG; transparent pixels become black, marked by a tRNS colour key."""
    rgb, _ = opaque_rgb(img)
    w, h = img.size
    return png_bytes(w, h, 2, 8, rows_of(rgb.tobytes(), w * 3, h),
                     trns=struct.pack(">HHH", 0, 0, 0))


def png_palette(palette, idx, size):
    return png_bytes(size, size, 3, 8, rows_of(idx, size, size), palette=palette,
                     trns=b"\x00")


def pad4(n):
    return (n + 3) & ~3


def and_mask(solid, size):
    stride = pad4((size + 7) // 8)
    rows = []
    px = solid.tobytes()
    for y in range(size - 1, -1, -1):
        row = bytearray(stride)
        for x in range(size):
            if not px[y * size + x]:
                row[x >> 3] |= 0x80 >> (x & 7)
        rows.append(bytes(row))
    return b"".join(rows)


def dib_bytes(img, bits):
    """A classic icon DIB: BITMAPINFOHEADER, palette, XOR bitmap (bottom-up), AND mask."""
    size = img.size[0]
    palette = []
    if bits in (4, 8):
        palette, idx, solid = palettize(img, 1 << bits)
        stride = pad4((size * bits + 7) // 8)
        xor = bytearray()
        for y in range(size - 1, -1, -1):
            row = idx[y * size:(y + 1) * size]
            if bits == 4:
                packed = bytes((row[i] << 4) | (row[i + 1] if i + 1 < size else 0)
                               for i in range(0, size, 2))
            else:
                packed = row
            xor += packed + bytes(stride - len(packed))
    elif bits == 24:
        rgb, solid = opaque_rgb(img)
        r, g, b = rgb.split()
        data = Image.merge("RGB", (b, g, r)).tobytes()
        stride = pad4(size * 3)
        xor = bytearray()
        for y in range(size - 1, -1, -1):
            row = data[y * size * 3:(y + 1) * size * 3]
            xor += row + bytes(stride - len(row))
    else:
        solid = img.getchannel("A").point(lambda a: 255 if a >= MASK_THRESHOLD else 0)
        r, g, b, a = img.split()
        data = Image.merge("RGBA", (b, g, r, a)).tobytes()
        stride = size * 4
        xor = bytearray()
        for y in range(size - 1, -1, -1):
            xor += data[y * stride:(y + 1) * stride]
    mask = and_mask(solid, size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, bits, 0,
                         len(xor) + len(mask), 0, 0, 0, 0)
    pal = b"".join(bytes((c[2], c[1], c[0], 0)) for c in palette)
    return header + pal + bytes(xor) + mask


ICON_SIZES = (16, 32, 48, 128, 256)
ICON_ENTRIES = ([(4, s) for s in (16, 32)] + [(8, s) for s in ICON_SIZES]
                + [(24, s) for s in ICON_SIZES] + [(32, s) for s in ICON_SIZES])


def ico_bytes(images, pngs):
    """images: {size: RGBA image}; pngs: {(bits, 256): PNG bytes}."""
    blobs = []
    for bits, size in ICON_ENTRIES:
        if size == 256:
            blobs.append(pngs[(bits, size)])
        else:
            blobs.append(dib_bytes(images[size], bits))
    head = struct.pack("<HHH", 0, 1, len(ICON_ENTRIES))
    offset = 6 + 16 * len(ICON_ENTRIES)
    dirs = b""
    for (bits, size), blob in zip(ICON_ENTRIES, blobs):
        dim = 0 if size >= 256 else size
        dirs += struct.pack("<BBBBHHII", dim, dim, 16 if bits == 4 else 0, 0, 1, bits,
                            len(blob), offset)
        offset += len(blob)
    return head + dirs + b"".join(blobs)


def check_ico(data):
    """Parses an ICO back and checks the entry set; returns its table as text lines."""
    reserved, kind, count = struct.unpack_from("<HHH", data, 0)
    assert (reserved, kind, count) == (0, 1, len(ICON_ENTRIES)), (reserved, kind, count)
    lines = []
    end = 6 + 16 * count
    for i, (bits, size) in enumerate(ICON_ENTRIES):
        w, h, colors, res, planes, bpp, length, offset = struct.unpack_from(
            "<BBBBHHII", data, 6 + 16 * i)
        assert (w or 256, h or 256, bpp, planes, res) == (size, size, bits, 1, 0)
        assert colors == (16 if bits == 4 else 0)
        assert offset == end and offset + length <= len(data)
        blob = data[offset:offset + length]
        if size == 256:
            assert blob[:8] == b"\x89PNG\r\n\x1a\n"
            pw, ph, depth, ctype = struct.unpack_from(">IIBB", blob, 16)
            assert (pw, ph, depth) == (256, 256, 8)
            assert ctype == {8: 3, 24: 2, 32: 6}[bits]
            form = "PNG (colour type %d)" % ctype
        else:
            hs, dw, dh, dplanes, dbits, comp = struct.unpack_from("<IiiHHI", blob, 0)
            assert (hs, dw, dh, dplanes, dbits, comp) == (40, size, 2 * size, 1, bits, 0)
            ncol = (1 << bits) if bits <= 8 else 0
            xor = pad4((size * bits + 7) // 8) * size
            andm = pad4((size + 7) // 8) * size
            assert length == 40 + 4 * ncol + xor + andm
            form = "DIB + AND mask"
        lines.append("%2d  %3d x %-3d  %2d-bit  %-20s %7d bytes at %7d"
                     % (i + 1, size, size, bits, form, length, offset))
        end = offset + length
    assert end == len(data)
    return lines


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def make_icon():
    images = {s: icon_image(s) for s in ICON_SIZES}
    big = images[256]
    palette, idx, _ = palettize(big, 256)
    pngs = {
        (8, 256): png_palette(palette, idx, 256),
        (24, 256): png_rgb_keyed(big),
        (32, 256): png_rgba(big),
    }
    ico = ico_bytes(images, pngs)
    table = check_ico(ico)
    write(os.path.join(ICON_DIR, "quillbox.ico"), ico)
    print("quillbox.ico: %d bytes" % len(ico))
    for line in table:
        print("  " + line)
    for s in ICON_SIZES:
        data = pngs[(32, 256)] if s == 256 else png_rgba(images[s])
        write(os.path.join(ICON_DIR, "quillbox-%d.png" % s), data)


# --------------------------------------------------------------------------
# The background picture


BG_W, BG_H = 1200, 1600


def flow_curve(x, y0, amp, phase, wave, tilt):
    return (y0 + tilt * x + amp * math.sin(2 * math.pi * x / wave + phase)
            + 0.35 * amp * math.sin(2 * math.pi * x / (wave * 0.57) + 1.7 * phase))


def ribbon(y0, amp, phase, wave, tilt, width, w_wave, x0=-200, x1=BG_W + 200, step=8):
    """A band between two nearby flowing curves whose distance breathes along x."""
    top, bottom = [], []
    for i in range(int((x1 - x0) / step) + 1):
        x = x0 + i * step
        y = flow_curve(x, y0, amp, phase, wave, tilt)
        w = width * (0.55 + 0.45 * math.sin(2 * math.pi * x / w_wave + phase * 0.7))
        top.append((x, y - w / 2))
        bottom.append((x, y + w / 2))
    return top + bottom[::-1]


def make_background():
    w, h = BG_W, BG_H
    base = linear_gradient(w, h, (0, 0), (w * 0.55, h),
                           [(0.0, NAVY_DARK), (0.5, NAVY_MID), (1.0, NAVY_BLUE)])
    img = base.convert("RGBA")

    def glow(cx, cy, r, color, peak):
        nonlocal img
        layer = Image.new("RGBA", (w, h), color + (255,))
        layer.putalpha(radial_alpha(w, h, cx, cy, r, peak))
        img = Image.alpha_composite(img, layer)

    glow(1080, 160, 950, CYAN, 0.20)
    glow(80, 1520, 1000, GREEN, 0.13)
    glow(620, 820, 760, hexrgb("#1f5fa8"), 0.22)

    color_ramp = linear_gradient(w, h, (w * 0.05, h * 0.55), (w * 0.95, h * 0.4),
                                 [(0.0, CYAN), (1.0, GREEN)])

    # Soft aurora bands, drawn at quarter size, blurred and enlarged.
    q = 4
    bands = [
        # y0, amp, phase, wave, tilt, width, width wave, blur, opacity
        (1180, 110, 0.6, 1500, -0.52, 230, 900, 34, 0.44),
        (1330, 80, 2.4, 1250, -0.46, 130, 700, 20, 0.34),
        (420, 90, 4.1, 1700, -0.30, 160, 1100, 30, 0.22),
    ]
    for y0, amp, ph, wave, tilt, width, w_wave, blur, opacity in bands:
        m = Image.new("L", (w // q, h // q), 0)
        pts = [(x / q, y / q) for x, y in ribbon(y0, amp, ph, wave, tilt, width, w_wave)]
        ImageDraw.Draw(m).polygon(pts, fill=255)
        m = m.filter(ImageFilter.GaussianBlur(blur / q)).resize((w, h), Image.BICUBIC)
        m = m.point(lambda v: int(round(v * opacity)))
        layer = color_ramp.convert("RGBA")
        layer.putalpha(m)
        img = Image.alpha_composite(img, layer)

    # Fine threads following the same flow, like the barbs of a feather.
    ss = 2
    m = Image.new("L", (w * ss, h * ss), 0)
    d = ImageDraw.Draw(m)
    for k in range(26):
        f = k / 25.0
        y0 = 1040 + 420 * f
        amp = 120 + 40 * math.sin(k * 0.9)
        ph = 0.6 + 0.9 * f
        pts = []
        for i in range(0, (w + 400) // 6 + 1):
            x = -200 + 6 * i
            y = flow_curve(x, y0, amp, ph, 1500 + 200 * f, -0.52 + 0.06 * f)
            pts.append((x * ss, y * ss))
        shade = int(round(255 * (0.13 + 0.15 * math.sin(k * 1.7) ** 2)))
        d.line(pts, fill=shade, width=int(round(1.4 * ss)), joint="curve")
    m = m.resize((w, h), Image.BOX)
    layer = color_ramp.convert("RGBA")
    layer.putalpha(m)
    img = Image.alpha_composite(img, layer)

    # Fine grain against banding in the dark gradients, from a fixed stream.
    noise = Image.frombytes("L", (w, h), hashlib.shake_256(b"quillbox-background").digest(w * h))
    noise = noise.point(lambda v: v % 5)
    rgb = img.convert("RGB")
    rgb = ImageChops.add(rgb, Image.merge("RGB", (noise, noise, noise)), 1.0, -2)

    out = os.path.join(BACKGROUND_DIR, "default.jpg")
    os.makedirs(BACKGROUND_DIR, exist_ok=True)
    rgb.save(out, "JPEG", quality=85, optimize=True, progressive=False, subsampling="4:2:0")
    print("default.jpg: %d bytes" % os.path.getsize(out))


def main():
    make_icon()
    make_background()


if __name__ == "__main__":
    main()
