#!/usr/bin/env bash
# Cuts the static Archivo instances the application's type scale uses (weight
# 700 at widths 112, 115 and 120) from the variable Archivo font, and copies
# the font's licence beside them. Run once by hand; the build only reads the
# committed .ttf files and never downloads anything.
#
# Needs npm (to fetch the font package) and python3-fonttools with
# python3-brotli (to read woff2), both from scripts/install-deps.sh.
#
# Each instance is its own family, "Archivo <width>", style "Bold", because
# the OS/2 width classes cannot tell 112 and 115 apart.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
version=${ARCHIVO_PACKAGE_VERSION:-5.3.0}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$work" && npm pack --silent "@fontsource-variable/archivo@$version" >/dev/null && tar xzf ./*.tgz)
src="$work/package/files/archivo-latin-wdth-normal.woff2"
cp "$work/package/LICENSE" "$here/OFL.txt"

/usr/bin/python3 - "$src" "$here" <<'PY'
import sys
from fontTools.ttLib import TTFont
from fontTools.varLib import instancer

src, out = sys.argv[1], sys.argv[2]
WEIGHT = 700
# width -> OS/2 usWidthClass (6 semi-expanded 112.5 %, 7 expanded 125 %)
WIDTHS = {112: 6, 115: 6, 120: 7}

for width, width_class in WIDTHS.items():
    font = TTFont(src, recalcTimestamp=False)  # keep the source date: same input, same bytes
    font.flavor = None
    instancer.instantiateVariableFont(font, {"wght": WEIGHT, "wdth": width}, inplace=True)
    family = f"Archivo {width}"
    full = f"{family} Bold"
    ps = f"Archivo{width}-Bold"
    name = font["name"]
    # Drop the variable font's names and write those of a plain bold face.
    name.names = [n for n in name.names if n.nameID in (0, 3, 5, 7, 8, 9, 11, 12, 13, 14)]
    for nid, text in ((1, family), (2, "Bold"), (4, full), (6, ps), (16, family), (17, "Bold")):
        name.setName(text, nid, 3, 1, 0x409)
        name.setName(text, nid, 1, 0, 0)
    name.setName(f"{ps};instance", 3, 3, 1, 0x409)
    name.setName(f"{ps};instance", 3, 1, 0, 0)
    os2 = font["OS/2"]
    os2.usWeightClass = WEIGHT
    os2.usWidthClass = width_class
    os2.fsSelection = (os2.fsSelection & ~0b1100001) | 0b100000  # bold, not regular/italic
    font["head"].macStyle = (font["head"].macStyle & ~0b10) | 0b1
    for tag in ("STAT",):
        if tag in font:
            del font[tag]
    path = f"{out}/Archivo-{width}-Bold.ttf"
    font.save(path)
    print(path)
PY
