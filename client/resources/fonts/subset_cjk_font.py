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

The cutting is HarfBuzz's hb-subset (a second per weight); the face is found, its other language
systems are dropped and the result renamed here with the standard library alone, so that building
needs no Python packages.

usage: subset_cjk_font.py <NotoSansCJK-<Weight>.ttc> <output.otf> <Regular|Bold> [hb-subset]
"""
import os
import struct
import subprocess
import sys
import tempfile

FAMILY = "Mirel Sans CJK"
FACE = "Noto Sans CJK SC"
LANGUAGE = b"ZHS "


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


def table_directory(data, offset):
    """{tag: (offset, length)} of the font whose table directory starts at `offset`."""
    (count,) = struct.unpack_from(">H", data, offset + 4)
    tables = {}
    for i in range(count):
        tag, _, start, length = struct.unpack_from(">4sIII", data, offset + 12 + 16 * i)
        tables[tag.decode("latin-1")] = (start, length)
    return tables


def family_name(data, name_table):
    _, count, storage = struct.unpack_from(">HHH", data, name_table)
    for i in range(count):
        platform, _, _, name_id, length, start = struct.unpack_from(">6H", data, name_table + 6 + 12 * i)
        if name_id == 1 and platform == 3:
            begin = name_table + storage + start
            return data[begin:begin + length].decode("utf-16-be")
    return None


def face_offsets(data):
    """The offsets of the faces' table directories: several in a collection, else one."""
    if data[:4] != b"ttcf":
        return [0]
    (count,) = struct.unpack_from(">I", data, 8)
    return [struct.unpack_from(">I", data, 12 + 4 * i)[0] for i in range(count)]


def keep_only_simplified_chinese(data, face):
    """In each script of the face's GSUB and GPOS, keeps the default language system and the
    Simplified Chinese one; hb-subset then drops what only the others reached."""
    tables = table_directory(data, face)
    for tag in ("GSUB", "GPOS"):
        if tag not in tables:
            continue
        base = tables[tag][0]
        script_list = base + struct.unpack_from(">H", data, base + 4)[0]
        (scripts,) = struct.unpack_from(">H", data, script_list)
        for i in range(scripts):
            script = script_list + struct.unpack_from(">H", data, script_list + 2 + 6 * i + 4)[0]
            (count,) = struct.unpack_from(">H", data, script + 2)
            records = [bytes(data[script + 4 + 6 * k:script + 10 + 6 * k]) for k in range(count)]
            kept = [r for r in records if r[:4] == LANGUAGE]
            struct.pack_into(">H", data, script + 2, len(kept))
            for k, record in enumerate(kept):
                data[script + 4 + 6 * k:script + 10 + 6 * k] = record


def checksum(block):
    block += b"\0" * (-len(block) % 4)
    return sum(struct.unpack(f">{len(block) // 4}I", block)) & 0xFFFFFFFF


def renamed(font, weight):
    """The single font `font` with the names of this family and weight, its checksums redone."""
    names = {1: FAMILY, 16: FAMILY, 2: weight, 17: weight, 3: f"{FAMILY} {weight}", 4: f"{FAMILY} {weight}",
             6: f"MirelSansCJK-{weight}"}
    tables = table_directory(font, 0)
    name_table, _ = tables["name"]
    _, count, storage = struct.unpack_from(">HHH", font, name_table)
    records, strings = [], b""
    for i in range(count):
        platform, encoding, language, name_id, length, start = struct.unpack_from(">6H", font, name_table + 6 + 12 * i)
        text = font[name_table + storage + start:name_table + storage + start + length]
        if name_id in names:
            text = names[name_id].encode("utf-16-be" if platform in (0, 3) else "latin-1")
        records.append((platform, encoding, language, name_id, len(text), len(strings)))
        strings += text
    name = struct.pack(">HHH", 0, len(records), 6 + 12 * len(records))
    name += b"".join(struct.pack(">6H", *r) for r in records) + strings

    entries = sorted(tables.items())
    power = 1 << (len(entries).bit_length() - 1)
    header = font[:4] + struct.pack(">HHHH", len(entries), power * 16, power.bit_length() - 1,
                                    (len(entries) - power) * 16)
    position = 12 + 16 * len(entries)
    directory, body = [], b""
    for tag, (start, length) in entries:
        block = name if tag == "name" else font[start:start + length]
        if tag == "head":
            block = block[:8] + b"\0\0\0\0" + block[12:]  # the whole-font adjustment, set below
        directory.append((tag, checksum(block), position + len(body), len(block)))
        body += block + b"\0" * (-len(block) % 4)
    out = bytearray(header + b"".join(struct.pack(">4sIII", t.encode("latin-1"), c, o, n) for t, c, o, n in directory) + body)
    head_at = next(o for t, _, o, _ in directory if t == "head")
    struct.pack_into(">I", out, head_at + 8, (0xB1B0AFBA - checksum(bytes(out))) & 0xFFFFFFFF)
    return bytes(out)


def main(source, output, weight, hb_subset="hb-subset"):
    with open(source, "rb") as f:
        data = bytearray(f.read())
    faces = face_offsets(data)
    index = next((i for i, face in enumerate(faces) if family_name(data, table_directory(data, face)["name"][0]) == FACE), None)
    if index is None:
        sys.exit(f"{source}: no face named {FACE}")
    keep_only_simplified_chinese(data, faces[index])
    with tempfile.TemporaryDirectory() as work:
        prepared = os.path.join(work, "source")
        with open(prepared, "wb") as f:
            f.write(data)
        codes = os.path.join(work, "unicodes")
        with open(codes, "w") as f:
            f.write(",".join(f"{c:X}" for c in sorted(characters())))
        cut = os.path.join(work, "cut.otf")
        subprocess.run([hb_subset, f"--font-file={prepared}", f"--face-index={index}", f"--unicodes-file={codes}",
                        "--layout-features=*", "--name-IDs=*", "--name-languages=*", "--notdef-outline",
                        f"--output-file={cut}"], check=True)
        with open(cut, "rb") as f:
            font = f.read()
    with open(output, "wb") as f:
        f.write(renamed(font, weight))


if __name__ == "__main__":
    if len(sys.argv) not in (4, 5) or sys.argv[3] not in ("Regular", "Bold"):
        sys.exit(__doc__)
    main(*sys.argv[1:])
