#!/usr/bin/python3
"""X window dumps (xwd, TrueColor ZPixmap, 24 or 32 bits a pixel) as PNG, with no image library; and
a whole-screen picture that pastes each mapped top-level window from its own dump, since a root dump of
a server without a compositor leaves popup menus unpainted."""
import re
import struct
import subprocess
import sys
import zlib


def decode(data):
    """(width, height, rows of RGB bytes)."""
    (header_size, _version, _format, _depth, width, height, _xoffset, byte_order, _unit, _bit_order, _pad,
     bits_per_pixel, bytes_per_line, _visual_class, red_mask, green_mask, blue_mask, _bits_rgb, _map_entries,
     ncolors) = struct.unpack(">20I", data[:80])[:20]
    offset = header_size + ncolors * 12
    if bits_per_pixel not in (24, 32):
        raise ValueError(f"unsupported {bits_per_pixel} bits a pixel")
    step = bits_per_pixel // 8

    def shift(mask):
        return (mask & -mask).bit_length() - 1

    shifts = [(shift(m), m) for m in (red_mask, green_mask, blue_mask)]
    order = "little" if byte_order == 0 else "big"
    rows = []
    for y in range(height):
        line = data[offset + y * bytes_per_line: offset + y * bytes_per_line + width * step]
        out = bytearray()
        for x in range(0, width * step, step):
            pixel = int.from_bytes(line[x:x + step], order)
            out += bytes(((pixel & m) >> s) & 0xFF for s, m in shifts)
        rows.append(out)
    return width, height, rows


def encode(width, height, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(r) for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def xwd_to_png(data):
    return encode(*decode(data))


def screen_png(env):
    """The screen with every mapped top-level window pasted over it, bottom first."""
    def run(*args):
        return subprocess.run(args, capture_output=True, env=env, timeout=20).stdout

    width, height, rows = decode(run("xwd", "-root", "-silent"))
    tree = run("xwininfo", "-root", "-children").decode(errors="replace")
    windows = re.findall(r"^\s+(0x[0-9a-f]+) .*?(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)\s*$", tree, re.M)
    for wid, _w, _h, x, y in reversed(windows):
        if b"IsViewable" not in run("xwininfo", "-id", wid):
            continue
        try:
            w, h, pixels = decode(run("xwd", "-id", wid, "-silent"))
        except (ValueError, struct.error):
            continue
        x, y = int(x), int(y)
        for row in range(h):
            ty = y + row
            if 0 <= ty < height:
                left, right = max(0, x), min(width, x + w)
                if left < right:
                    rows[ty][left * 3:right * 3] = pixels[row][(left - x) * 3:(right - x) * 3]
    return encode(width, height, rows)


if __name__ == "__main__":
    with open(sys.argv[1], "rb") as f:
        png = xwd_to_png(f.read())
    with open(sys.argv[2], "wb") as f:
        f.write(png)
