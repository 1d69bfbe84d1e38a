#!/usr/bin/env python3
"""Makes the Windows zip with cpack and checks what it holds.

Usage: check_package.py CPACK BUILD_DIR OUT_DIR ZIP_NAME README

Runs CPACK -G ZIP for the build tree BUILD_DIR with OUT_DIR as the package
directory, then checks that OUT_DIR/ZIP_NAME holds exactly tarvok.exe (a
64-bit Windows program) and README.txt (the read-me README, byte for byte)
at its top level. Exits 0 when it does.
"""

import os
import shutil
import struct
import subprocess
import sys
import zipfile


def main():
    if len(sys.argv) != 6:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    cpack, build_dir, out_dir, zip_name, readme = sys.argv[1:]
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    result = subprocess.run([cpack, "-G", "ZIP", "-B", out_dir], cwd=build_dir, capture_output=True, text=True)
    if result.returncode != 0:
        print(f"cpack failed ({result.returncode}):\n{result.stdout}{result.stderr}", file=sys.stderr)
        return 1
    path = os.path.join(out_dir, zip_name)
    if not os.path.isfile(path):
        print(f"no {zip_name} in {out_dir}: {sorted(os.listdir(out_dir))}", file=sys.stderr)
        return 1

    failures = []
    with zipfile.ZipFile(path) as package:
        names = sorted(info.filename for info in package.infolist() if not info.is_dir())
        if names != ["README.txt", "tarvok.exe"]:
            failures.append(f"{zip_name} holds {names}, expected README.txt and tarvok.exe")
        if "tarvok.exe" in names:
            exe = package.read("tarvok.exe")
            # MZ header; at offset 0x3c the PE header's position; there
            # "PE\0\0" and the machine type 0x8664 (x86-64).
            pe = struct.unpack_from("<I", exe, 0x3C)[0] if len(exe) >= 0x40 else 0
            if exe[:2] != b"MZ" or exe[pe:pe + 4] != b"PE\0\0" or struct.unpack_from("<H", exe, pe + 4)[0] != 0x8664:
                failures.append("tarvok.exe in the zip is not a 64-bit Windows program")
        if "README.txt" in names:
            with open(readme, "rb") as f:
                if package.read("README.txt") != f.read():
                    failures.append(f"README.txt in the zip differs from {readme}")
    for message in failures:
        print(message, file=sys.stderr)
    if not failures:
        print(f"{zip_name}: {', '.join(names)}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
