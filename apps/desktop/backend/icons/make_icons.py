#!/usr/bin/env python3
"""Draws the product mark and writes the packaging icons, the built-in 32x32 window icon, the
tray's pictogram and the page's logo. Run it from this folder after changing the mark; its outputs are committed."""
import base64
import math
import struct
import zlib

ASPECT = 512 / 488


def coverage(x, y):
    """The mark on a unit box (x right, y down, both 0..1): a hexagon with a round cut-out and a notch."""
    cx, cy = x - 0.5, y - 0.5
    # Flat-topped hexagon of circumradius 0.48.
    r = 0.48
    qx, qy = abs(cx), abs(cy)
    inside = qy <= r * math.sqrt(3) / 2 and qx * math.sqrt(3) + qy <= r * math.sqrt(3)
    if not inside:
        return False
    # Round cut-out and a slot towards the right edge.
    if math.hypot(cx + 0.02, cy) < 0.17:
        return False
    if 0.05 < cx and abs(cy) < 0.06:
        return False
    return True


def draw(w, h, grey, supersample=4):
    rows = []
    for j in range(h):
        row = bytearray()
        for i in range(w):
            hits = 0
            for sj in range(supersample):
                for si in range(supersample):
                    u = (i + (si + 0.5) / supersample) / w
                    v = (j + (sj + 0.5) / supersample) / h
                    # Keep the mark round on non-square canvases.
                    if w != h:
                        u = 0.5 + (u - 0.5) * ASPECT
                    hits += coverage(u, v)
            a = round(255 * hits / supersample ** 2)
            row += bytes((grey[0], grey[1], grey[2], a))
        rows.append(bytes(row))
    return rows


def png(w, h, rows):
    raw = b"".join(b"\x00" + r for r in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    dark = (0x5A, 0x5B, 0x5D)
    for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
        with open(name, "wb") as f:
            f.write(png(size, size, draw(size, size, dark)))

    rows = draw(32, 32, dark)
    data = b"".join(rows)
    with open("window_icon.inc", "w") as f:
        f.write("// 32x32 RGBA, written by make_icons.py\n")
        for k in range(0, len(data), 16):
            f.write(", ".join("0x%02x" % b for b in data[k:k + 16]) + ",\n")

    # The tray's pictogram: white, the shape only in the alpha channel, as PNG bytes.
    tray = png(44, 44, draw(44, 44, (0xFF, 0xFF, 0xFF)))
    with open("tray_icon.inc", "w") as f:
        f.write("// 44x44 RGBA PNG, white on transparent, written by make_icons.py\n")
        for k in range(0, len(tray), 16):
            f.write(", ".join("0x%02x" % b for b in tray[k:k + 16]) + ",\n")

    logo = png(512, 488, draw(512, 488, (0x80, 0x80, 0x80), supersample=2))
    svg = ('<svg xmlns="http://www.w3.org/2000/svg" width="512" height="488" viewBox="0 0 512 488">'
           '<style>@media (prefers-color-scheme: dark) { image { filter: invert(100%); } }</style>'
           '<image width="512" height="488" href="data:image/png;base64,' + base64.b64encode(logo).decode()
           + '"/></svg>\n')
    with open("../../page/shell/public/favicon.svg", "w") as f:
        f.write(svg)


if __name__ == "__main__":
    main()
