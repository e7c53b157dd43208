#!/usr/bin/env python3
"""Writes a Windows icon (.ico) holding the given PNG pictures as they are (PNG entries,
which Windows reads since Vista), one entry per picture, smallest first.
Usage: make_ico.py OUT.ico icon-16.png icon-24.png ..."""
import os
import struct
import sys


def png_size(data, name):
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise SystemExit(f"{name} is not a PNG picture")
    width, height = struct.unpack(">II", data[16:24])
    if width != height or not 1 <= width <= 256:
        raise SystemExit(f"{name} is {width}x{height}; an icon picture is square, at most 256 px")
    return width


def main(out, pictures):
    entries = sorted(((png_size(data, name), data) for name, data in
                      ((name, open(name, "rb").read()) for name in pictures)), key=lambda entry: entry[0])
    header = struct.pack("<HHH", 0, 1, len(entries))
    offset = len(header) + 16 * len(entries)
    directory = b""
    for size, data in entries:
        # 0 stands for 256 in the one-byte width and height.
        directory += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(out + ".tmp", "wb") as ico:
        ico.write(header + directory + b"".join(data for _, data in entries))
    os.replace(out + ".tmp", out)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    main(sys.argv[1], sys.argv[2:])
