#!/usr/bin/env bash
# Renders the drawing resources/icon.mvg (ImageMagick vector graphics) into resources/kestrin.ico: seven 32-bit images (16 to 256 pixels),
# each stored PNG-compressed. Needs ImageMagick (scripts/install-deps.sh wine brings it).
set -euo pipefail
cd "$(dirname "$0")/../resources"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for size in 16 24 32 48 64 128 256; do
  convert -background none -size 256x256 mvg:icon.mvg -resize "${size}x${size}" -depth 8 "PNG32:$work/$size.png"
done
# An ICO header and directory, then the seven PNG files as they are.
python3 - "$work" <<'PY'
import struct, sys, os
work = sys.argv[1]
sizes = [16, 24, 32, 48, 64, 128, 256]
images = [open(os.path.join(work, f"{s}.png"), "rb").read() for s in sizes]
out = struct.pack("<HHH", 0, 1, len(images))
offset = 6 + 16 * len(images)
for s, data in zip(sizes, images):
    out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
    offset += len(data)
for data in images:
    out += data
open("kestrin.ico", "wb").write(out)
PY
