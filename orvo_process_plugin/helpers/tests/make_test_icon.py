#!/usr/bin/env python3
"""Writes an .ico file for the icon tests.

usage: make_test_icon.py OUT.ico SIZE:KIND [SIZE:KIND ...]
KIND is 4 or 8 (palette DIB with AND mask), 24 (BGR DIB with AND mask), 32 (BGRA DIB
with AND mask) or png.

Pixels follow fixed rules so that tests can tell what they should see:
- 32 and png: blue = 2x, green = 2y (of the 128-pixel grid), red = 0x40 + size % 256;
  the top-left eighth square is fully transparent (alpha 0, colour 0), the rest opaque.
- 4, 8 and 24: the four quadrants use palette colours 1 (top left, transparent by the
  mask), 2 (top right), 3 (bottom left), 4 (bottom right); 24 stores the colours directly.
"""
import struct
import sys
import zlib

PALETTE = [(0, 0, 0), (0x10, 0x20, 0x30), (0xFF, 0x00, 0x00), (0x00, 0xFF, 0x00), (0x00, 0x00, 0xFF)]


def bgra(size, x, y):
    if x < size // 8 and y < size // 8:
        return (0, 0, 0, 0)
    scale = 128 / size
    return (int(x * scale * 2) & 0xFF, int(y * scale * 2) & 0xFF, (0x40 + size) & 0xFF, 0xFF)


def quadrant(size, x, y):
    return (1 if x < size // 2 else 2) if y < size // 2 else (3 if x < size // 2 else 4)


def and_mask(size, transparent):
    stride = ((size + 31) // 32) * 4
    rows = []
    for y in reversed(range(size)):
        row = bytearray(stride)
        for x in range(size):
            if transparent(x, y):
                row[x // 8] |= 0x80 >> (x % 8)
        rows.append(bytes(row))
    return b"".join(rows)


def dib(size, bits):
    colours = 1 << bits if bits <= 8 else 0
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, bits, 0, 0, 0, 0, colours, 0)
    palette = b""
    if bits <= 8:
        for i in range(colours):
            r, g, b = PALETTE[i] if i < len(PALETTE) else (0, 0, 0)
            palette += bytes((b, g, r, 0))
    stride = ((size * bits + 31) // 32) * 4
    rows = []
    for y in reversed(range(size)):
        row = bytearray(stride)
        for x in range(size):
            if bits == 32:
                row[x * 4:x * 4 + 4] = bytes(bgra(size, x, y))
            elif bits == 24:
                r, g, b = PALETTE[quadrant(size, x, y)]
                row[x * 3:x * 3 + 3] = bytes((b, g, r))
            else:
                index = quadrant(size, x, y)
                per = 8 // bits
                row[x // per] |= index << ((per - 1 - x % per) * bits)
        rows.append(bytes(row))
    if bits == 32:
        mask = and_mask(size, lambda x, y: bgra(size, x, y)[3] == 0)
    else:
        mask = and_mask(size, lambda x, y: quadrant(size, x, y) == 1)
    return header + palette + b"".join(rows) + mask


def png(size):
    raw = bytearray()
    for y in range(size):
        raw.append(0)
        for x in range(size):
            b, g, r, a = bgra(size, x, y)
            raw += bytes((r, g, b, a))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(raw))) + chunk(b"IEND", b"")


def main():
    out, specs = sys.argv[1], sys.argv[2:]
    images = []
    for spec in specs:
        size_text, kind = spec.split(":")
        size = int(size_text)
        if kind == "png":
            images.append((size, 32, 0, png(size)))
        else:
            bits = int(kind)
            images.append((size, bits, (1 << bits) if bits < 8 else 0, dib(size, bits)))
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, bits, colours, data in images:
        directory += struct.pack("<BBBBHHII", size & 0xFF, size & 0xFF, colours, 0, 1, bits, len(data), offset)
        offset += len(data)
        body += data
    with open(out, "wb") as f:
        f.write(directory + body)


main()
