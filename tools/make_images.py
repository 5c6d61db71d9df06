#!/usr/bin/python3
"""Draws the status page's images into resources/static/stats/img/.

Needs Debian's python3-pil and fonts-dejavu-core. The images are committed;
run this again only to change them:  /usr/bin/python3 tools/make_images.py
"""
import math
import os

from PIL import Image, ImageDraw, ImageFilter, ImageFont

OUT = os.path.join(os.path.dirname(__file__), "..", "resources", "static", "stats", "img")
FONTS = "/usr/share/fonts/truetype/dejavu/"
TEAL = (0, 122, 140)
DEEP = (14, 52, 96)
SLATE = (40, 48, 60)
SCALE = 4  # draw large, scale down for smooth edges


def font(name, size):
    return ImageFont.truetype(FONTS + name, size)


def hexagon(cx, cy, r):
    return [(cx + r * math.cos(math.radians(a)), cy + r * math.sin(math.radians(a)))
            for a in range(30, 390, 60)]


def emblem(size):
    """The product mark: a gradient hexagon holding a white N and a seat dot."""
    s = size * SCALE
    grad = Image.new("RGB", (s, s))
    gd = ImageDraw.Draw(grad)
    for y in range(s):
        t = y / (s - 1)
        gd.line([(0, y), (s, y)], fill=tuple(int(TEAL[i] * (1 - t) + DEEP[i] * t) for i in range(3)))
    mask = Image.new("L", (s, s), 0)
    ImageDraw.Draw(mask).polygon(hexagon(s / 2, s / 2, s * 0.49), fill=255)
    img = Image.new("RGBA", (s, s), (0, 0, 0, 0))
    img.paste(grad, (0, 0), mask)
    d = ImageDraw.Draw(img)
    w = s * 0.11
    left, right, top, bottom = s * 0.30, s * 0.70, s * 0.28, s * 0.72
    d.line([(left, bottom), (left, top), (right, bottom), (right, top)], fill="white",
           width=int(w), joint="curve")
    r = s * 0.075
    d.ellipse([right - r, top - r * 2.6, right + r, top - r * 0.6], fill=(255, 196, 0))
    return img.resize((size, size), Image.LANCZOS)


def logo():
    w, h = 100, 86
    img = Image.new("RGBA", (w * SCALE, h * SCALE), (0, 0, 0, 0))
    mark = emblem(58).resize((58 * SCALE, 58 * SCALE), Image.LANCZOS)
    img.paste(mark, ((w * SCALE - mark.width) // 2, 0), mark)
    d = ImageDraw.Draw(img)
    f = font("DejaVuSans-Bold.ttf", 19 * SCALE)
    text = "NIVRA"
    tw = d.textlength(text, font=f)
    d.text(((w * SCALE - tw) / 2, 60 * SCALE), text, font=f, fill=SLATE)
    img.resize((w, h), Image.LANCZOS).save(os.path.join(OUT, "Nivra_Logo_Site.png"), optimize=True)


def favicon():
    sizes = [16, 32, 48, 64]
    big = emblem(64)
    big.save(os.path.join(OUT, "favicon.ico"), sizes=[(n, n) for n in sizes])


def field(d, x, y, w, label, value, fl, fv):
    d.text((x, y + 6), label, font=fl, fill=SLATE)
    fx = x + 120
    d.rectangle([fx, y, fx + w, y + 28], fill="white", outline=(150, 160, 172))
    d.text((fx + 8, y + 6), value, font=fv, fill=(20, 20, 20))


def button(d, x, y, w, text, f, primary=False):
    fill = TEAL if primary else (236, 238, 241)
    d.rounded_rectangle([x, y, x + w, y + 30], radius=4, fill=fill,
                        outline=DEEP if primary else (160, 166, 174))
    tw = d.textlength(text, font=f)
    d.text((x + (w - tw) / 2, y + 7), text, font=f, fill="white" if primary else SLATE)


def activate_dialog():
    w, h = 530, 366
    img = Image.new("RGB", (w, h), (246, 247, 249))
    d = ImageDraw.Draw(img)
    fr = font("DejaVuSans.ttf", 13)
    fb = font("DejaVuSans-Bold.ttf", 13)
    ft = font("DejaVuSans-Bold.ttf", 14)
    # window frame and title bar
    d.rectangle([0, 0, w - 1, h - 1], outline=(120, 128, 140))
    d.rectangle([1, 1, w - 2, 34], fill=DEEP)
    icon = emblem(22)
    img.paste(icon, (8, 7), icon)
    d.text((38, 9), "Vesk Studio - License Activation", font=ft, fill="white")
    for i, c in enumerate([(236, 95, 88), (245, 190, 80), (98, 196, 98)]):
        d.ellipse([w - 72 + i * 20, 12, w - 60 + i * 20, 24], fill=c)
    # how to license
    d.text((24, 50), "How do you want to license Vesk Studio?", font=fb, fill=SLATE)
    options = [("Activate with a product key", False),
               ("Use a floating license server", True),
               ("Start a 30-day trial", False)]
    for i, (text, chosen) in enumerate(options):
        y = 78 + i * 26
        d.ellipse([28, y, 42, y + 14], fill="white", outline=(110, 118, 130))
        if chosen:
            d.ellipse([32, y + 4, 38, y + 10], fill=TEAL)
        d.text((52, y - 1), text, font=fb if chosen else fr, fill=SLATE)
    # server group box
    d.rectangle([24, 166, w - 24, 290], outline=(190, 196, 204))
    d.rectangle([36, 158, 176, 174], fill=(246, 247, 249))
    d.text((40, 159), "License server", font=fb, fill=TEAL)
    field(d, 44, 188, 320, "Server host:", "192.168.1.10", fr, font("DejaVuSansMono.ttf", 13))
    field(d, 44, 228, 90, "Port:", "8470", fr, font("DejaVuSansMono.ttf", 13))
    d.text((260, 234), "Ask your administrator", font=fr, fill=(120, 128, 140))
    d.text((44, 266), "The seat is returned when Vesk Studio closes.", font=fr, fill=(120, 128, 140))
    # buttons
    button(d, 24, 316, 140, "Test connection", fr)
    button(d, w - 24 - 100 - 12 - 100, 316, 100, "Activate", fb, primary=True)
    button(d, w - 24 - 100, 316, 100, "Cancel", fr)
    img.save(os.path.join(OUT, "activateDialog.png"), optimize=True)


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    logo()
    favicon()
    activate_dialog()
