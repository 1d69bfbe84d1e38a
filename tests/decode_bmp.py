#!/usr/bin/env python3
"""Decodes the BMP files tarvok writes with Pillow, an independent decoder.

Usage: decode_bmp.py TARVOK MKARCHIVE [LAUNCHER...]

Writes a few raw BGRA images into a source folder, packs it with
tarvok-mkarchive (the test-side archive writer), unpacks the archive with
tarvok into an empty folder, and opens every resulting .bmp with Pillow:
its size must match and every pixel's red, green and blue must be those of
the source image, seen from the top-left corner. The built-in sample
archive's logo is decoded the same way. Exits 0 when all checks pass.
With a LAUNCHER (Wine and its arguments), TARVOK is a Windows program that
the launcher starts.
"""

import os
import struct
import subprocess
import sys
import tempfile

from PIL import Image


def raw_image(width, height, pixel):
    """A tagged entry: "BGRA", 4 junk bytes, width, height, then the pixels,
    rows from top to bottom, each pixel blue, green, red, alpha."""
    out = bytearray(b"BGRA" + b"\x07\x07\x07\x07" + struct.pack("<II", width, height))
    for y in range(height):
        for x in range(width):
            r, g, b, a = pixel(x, y)
            out += bytes((b, g, r, a))
    return bytes(out)


# Every pixel of these images differs from its neighbours, so a row that is
# flipped, shifted or byte-swapped shows up as a wrong colour.
IMAGES = {
    "gradient.raw": (5, 3, lambda x, y: (40 * x + 7, 90 * y + 11, 200 - 30 * x - 40 * y, 255)),
    "single.tga": (1, 1, lambda x, y: (0x12, 0x34, 0x56, 0x78)),
    "deep/odd.data": (7, 4, lambda x, y: ((x * 37 + y * 11) % 256, (x * 5 + y * 71) % 256, (255 - x * y * 9) % 256, x * 30)),
    "tall": (2, 9, lambda x, y: (255 * x, 25 * y, 255 - 25 * y, 128)),
}

# The sample archive's logo: rows red, green, blue from the top, each ending
# in a white pixel.
SAMPLE_LOGO = (4, 3, lambda x, y: (255, 255, 255, 255) if x == 3 else
               [(255, 0, 0, 255), (0, 255, 0, 255), (0, 0, 255, 255)][y])


failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def check_bmp(path, width, height, pixel):
    if not os.path.isfile(path):
        check(False, f"{path}: not written")
        return
    with Image.open(path) as image:
        check(image.format == "BMP", f"{path}: Pillow reads it as {image.format}, not BMP")
        check(image.size == (width, height), f"{path}: size {image.size}, expected {(width, height)}")
        if image.size != (width, height):
            return
        rgb = image.convert("RGB")
        for y in range(height):
            for x in range(width):
                expected = pixel(x, y)[:3]
                got = rgb.getpixel((x, y))
                check(got == expected, f"{path}: pixel ({x}, {y}) is {got}, expected {expected}")


def run(command, cwd):
    result = subprocess.run(command, cwd=cwd, capture_output=True, text=True)
    check(result.returncode == 0, f"{command[0]} exited with {result.returncode}: {result.stderr.strip()}")
    return result


def main():
    if len(sys.argv) < 3:
        print("usage: decode_bmp.py TARVOK MKARCHIVE [LAUNCHER...]", file=sys.stderr)
        return 2
    mkarchive = os.path.abspath(sys.argv[2])
    tarvok = sys.argv[3:] + [os.path.abspath(sys.argv[1])]
    with tempfile.TemporaryDirectory() as temp:
        source = os.path.join(temp, "source")
        for name, (width, height, pixel) in IMAGES.items():
            path = os.path.join(source, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(raw_image(width, height, pixel))
        archive = os.path.join(temp, "images.arc")
        run([mkarchive, source, archive], temp)
        out = os.path.join(temp, "out")
        os.mkdir(out)
        result = run(tarvok + [archive], out)
        check(result.stderr == "", f"tarvok printed {result.stderr!r}")
        for name, (width, height, pixel) in IMAGES.items():
            stem = name.rsplit(".", 1)[0] if "." in os.path.basename(name) else name
            check_bmp(os.path.join(out, stem + ".bmp"), width, height, pixel)
            check(not os.path.exists(os.path.join(out, name)), f"{name}: also written under its stored name")

        sample = os.path.join(temp, "sample.arc")
        sample_out = os.path.join(temp, "sample-out")
        os.mkdir(sample_out)
        run([mkarchive, "--sample", sample], temp)
        run(tarvok + [sample], sample_out)
        check_bmp(os.path.join(sample_out, "pictures", "logo.bmp"), *SAMPLE_LOGO)

    for message in failures:
        print(message, file=sys.stderr)
    if not failures:
        print(f"decoded {len(IMAGES) + 1} BMP files with Pillow {Image.__version__}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
