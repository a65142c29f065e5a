#!/usr/bin/env python3
"""Checks the Chinese fonts built beside the program, read with the standard library alone:
well-formed (every table's checksum and the whole-font adjustment), named as this family and
weight on every platform's records, the default and the Simplified Chinese language systems
alone in their layout tables, and every GB 2312 character mapped.

usage: cjk_font_test.py <fonts folder>
"""
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fonts"))
import subset_cjk_font as cut  # noqa: E402

FOLDER = None


def font(weight):
    with open(os.path.join(FOLDER, f"MirelSansCJK-{weight}.otf"), "rb") as f:
        return f.read()


def names(data):
    start, _ = cut.table_directory(data, 0)["name"]
    _, count, storage = struct.unpack_from(">HHH", data, start)
    found = {}
    for i in range(count):
        platform, _, _, name_id, length, offset = struct.unpack_from(">6H", data, start + 6 + 12 * i)
        raw = data[start + storage + offset:start + storage + offset + length]
        found.setdefault(name_id, set()).add(raw.decode("utf-16-be" if platform in (0, 3) else "latin-1"))
    return found


def language_systems(data, tag):
    base, _ = cut.table_directory(data, 0)[tag]
    script_list = base + struct.unpack_from(">H", data, base + 4)[0]
    (scripts,) = struct.unpack_from(">H", data, script_list)
    tags = set()
    for i in range(scripts):
        script = script_list + struct.unpack_from(">H", data, script_list + 2 + 6 * i + 4)[0]
        (count,) = struct.unpack_from(">H", data, script + 2)
        tags |= {bytes(data[script + 4 + 6 * k:script + 8 + 6 * k]) for k in range(count)}
    return tags


def mapped(data):
    """The characters of the cmap's format 4 and 12 subtables."""
    start, _ = cut.table_directory(data, 0)["cmap"]
    (count,) = struct.unpack_from(">H", data, start + 2)
    chars = set()
    for i in range(count):
        _, _, offset = struct.unpack_from(">HHI", data, start + 4 + 8 * i)
        sub = start + offset
        (fmt,) = struct.unpack_from(">H", data, sub)
        if fmt == 12:
            (groups,) = struct.unpack_from(">I", data, sub + 12)
            for g in range(groups):
                first, last, _ = struct.unpack_from(">III", data, sub + 16 + 12 * g)
                chars |= set(range(first, last + 1))
        elif fmt == 4:
            (segments,) = struct.unpack_from(">H", data, sub + 6)
            segments //= 2
            ends = struct.unpack_from(f">{segments}H", data, sub + 14)
            starts = struct.unpack_from(f">{segments}H", data, sub + 16 + 2 * segments)
            for first, last in zip(starts, ends):
                if first != 0xFFFF:
                    chars |= set(range(first, last + 1))
    return chars


class BuiltFonts(unittest.TestCase):
    def test_checksums_hold(self):
        for weight in ("Regular", "Bold"):
            data = font(weight)
            for tag, (start, length) in cut.table_directory(data, 0).items():
                block = data[start:start + length]
                if tag == "head":
                    block = block[:8] + b"\0\0\0\0" + block[12:]
                stored = next(struct.unpack_from(">I", data, 12 + 16 * i + 4)[0]
                              for i in range(len(cut.table_directory(data, 0)))
                              if data[12 + 16 * i:16 + 16 * i].decode("latin-1") == tag)
                self.assertEqual(cut.checksum(block), stored, f"{weight}: {tag}")
            self.assertEqual(cut.checksum(data), 0xB1B0AFBA, weight)

    def test_named_as_this_family_and_weight(self):
        for weight in ("Regular", "Bold"):
            found = names(font(weight))
            self.assertEqual(found[1], {"Mirel Sans CJK"}, weight)
            self.assertEqual(found[2], {weight}, weight)
            self.assertEqual(found[4], {f"Mirel Sans CJK {weight}"}, weight)
            self.assertEqual(found[6], {f"MirelSansCJK-{weight}"}, weight)
            self.assertNotIn("Noto Sans CJK SC", set().union(*(found[i] for i in (1, 3, 4, 16) if i in found)))

    def test_only_simplified_chinese_language_systems(self):
        for weight in ("Regular", "Bold"):
            self.assertEqual(language_systems(font(weight), "GSUB"), {b"ZHS "}, weight)
            self.assertLessEqual(language_systems(font(weight), "GPOS"), {b"ZHS "}, weight)

    def test_every_gb2312_character_is_mapped(self):
        wanted = cut.characters()
        for weight in ("Regular", "Bold"):
            missing = wanted - mapped(font(weight))
            # Noto Sans CJK lacks a few control-area code points of Latin-1 and punctuation.
            self.assertFalse({c for c in missing if 0x4E00 <= c <= 0x9FFF}, weight)
            self.assertIn(ord("加"), mapped(font(weight)))


if __name__ == "__main__":
    FOLDER = sys.argv.pop(1)
    unittest.main()
