#!/usr/bin/env python3
"""png_to_rgba.py PNG WIDTH HEIGHT OUTPUT.h SYMBOL: writes the pixels of an 8-bit RGBA PNG (as
rsvg-convert renders them) into a header as `inline constexpr std::array<std::uint8_t, N> SYMBOL`,
row by row, straight (not premultiplied) alpha. Fails on any other PNG or on another size."""

import struct
import sys
import zlib


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def rgba_pixels(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    if header is None:
        raise ValueError("no IHDR chunk")
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour != 6 or interlace != 0:
        raise ValueError(f"want 8-bit RGBA without interlace, got depth {depth} colour {colour}")
    raw = zlib.decompress(idat)
    stride = width * 4
    rows, previous, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            left = line[i - 4] if i >= 4 else 0
            up = previous[i]
            upper_left = previous[i - 4] if i >= 4 else 0
            predictor = (0, left, up, (left + up) // 2, paeth(left, up, upper_left))[kind]
            line[i] = (line[i] + predictor) & 0xFF
        rows.append(line)
        previous = line
    return width, height, b"".join(rows)


def main():
    source, want_width, want_height, output, symbol = sys.argv[1:6]
    with open(source, "rb") as f:
        width, height, pixels = rgba_pixels(f.read())
    if (width, height) != (int(want_width), int(want_height)):
        raise SystemExit(f"{source}: {width}x{height}, want {want_width}x{want_height}")
    lines = [", ".join(f"0x{b:02x}" for b in pixels[i:i + 16]) for i in range(0, len(pixels), 16)]
    with open(output, "w") as f:
        f.write("// Generated from the brand mark by png_to_rgba.py; do not edit.\n#pragma once\n\n")
        f.write("#include <array>\n#include <cstdint>\n\n")
        f.write(f"inline constexpr std::array<std::uint8_t, {len(pixels)}> {symbol}{{\n")
        f.write(",\n".join("    " + line for line in lines))
        f.write("};\n")


if __name__ == "__main__":
    main()
