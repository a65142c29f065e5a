#!/usr/bin/env python3
"""Builds the client's Chinese font: the Simplified Chinese face of a Noto Sans CJK collection,
cut down to the characters of GB 2312 (which holds the common characters of place names), ASCII,
Latin-1 and the usual punctuation, and renamed, as the font licence asks of a changed font.

The whole collection holds 65,535 glyphs in 20 MB; the pages of it that a window touches cost
about 5 MB of resident memory per weight, and opening it costs the first text about 20 ms.
Characters outside the subset are still drawn: the system's fonts fill them in.
Only the default and the Simplified Chinese language systems of its layout tables are kept: the
others (Japanese, Korean, Traditional Chinese) switch to glyph forms of their own, which nearly
doubled the glyphs kept, and a font of this size costs resident memory in proportion, as its
pages are touched all over the file. Text in the client is Simplified Chinese and draws the same.

usage: subset_cjk_font.py <NotoSansCJK-<Weight>.ttc> <output.otf> <Regular|Bold>
"""
import sys

from fontTools import subset
from fontTools.ttLib import TTCollection, TTFont

FAMILY = "Mirel Sans CJK"
FACE = "Noto Sans CJK SC"


def characters():
    chars = set(range(0x20, 0x7F)) | set(range(0xA0, 0x100))
    chars |= set(range(0x2000, 0x2070))  # general punctuation: dashes, quotes, ellipsis
    chars |= {0x00D7, 0x00F7, 0x2103, 0x2116, 0x2190, 0x2191, 0x2192, 0x2193, 0x2264, 0x2265}
    chars |= set(range(0x3000, 0x3040))  # CJK symbols and punctuation
    chars |= set(range(0xFF00, 0xFFF0))  # full-width forms
    for high in range(0xA1, 0xF8):
        for low in range(0xA1, 0xFF):
            try:
                chars.add(ord(bytes([high, low]).decode("gb2312")))
            except UnicodeDecodeError:
                pass
    return chars


def main(source, output, weight):
    count = len(TTCollection(source, lazy=True).fonts)
    number = next((n for n in range(count) if TTFont(source, fontNumber=n, lazy=True)["name"].getDebugName(1) == FACE), None)
    if number is None:
        sys.exit(f"{source}: no face named {FACE}")
    face = TTFont(source, fontNumber=number)
    for tag in ("GSUB", "GPOS"):
        for record in face[tag].table.ScriptList.ScriptRecord:
            record.Script.LangSysRecord = [r for r in record.Script.LangSysRecord if r.LangSysTag == "ZHS "]
            record.Script.LangSysCount = len(record.Script.LangSysRecord)
    options = subset.Options()
    options.layout_features = ["*"]
    options.name_IDs = ["*"]
    options.name_languages = ["*"]
    options.notdef_outline = True
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=characters())
    subsetter.subset(face)
    for record in face["name"].names:
        if record.nameID in (1, 16):
            record.string = FAMILY
        elif record.nameID in (2, 17):
            record.string = weight
        elif record.nameID in (3, 4):
            record.string = f"{FAMILY} {weight}"
        elif record.nameID == 6:
            record.string = f"MirelSansCJK-{weight}"
    face.save(output)


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[3] not in ("Regular", "Bold"):
        sys.exit(__doc__)
    main(*sys.argv[1:])
