"""Checks of the learned level model's rows and levels: python3 -m unittest train/test_levels.py"""

import argparse
import importlib.util
import json
import os
import sys
import tempfile
import unittest

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, _HERE)
_SPEC = importlib.util.spec_from_file_location("level_script", os.path.join(_HERE, "levels.py"))
levels = importlib.util.module_from_spec(_SPEC)
_SPEC.loader.exec_module(levels)


def write_recognition(folder, blocks, heading_levels, tagged):
    """An ndc of one page, its formatting and its features file; blocks are (text, size, bold)."""
    ndc = {"doc": {"prop": {"page_props": [{"size": {"width": 12240, "height": 15840}, "page_index": 0}]},
                   "tree": {"blocks": [
                       {"id": str(n + 1), "type": "paragraph", "page_index": 0,
                        "bounding_box": {"x1": 1440, "y1": 1440 + 400 * n, "x2": 6000, "y2": 1700 + 400 * n},
                        "runs": [{"text": text, "font_size": size, "bold": bold}]}
                       for n, (text, size, bold) in enumerate(blocks)]}}}
    by_level = {}
    for index, level in heading_levels.items():
        by_level.setdefault(level, []).append(str(index + 1))
    formatting = [{"tag_code": f"catalog_h{level}", "ids": ids} for level, ids in sorted(by_level.items())]
    names = list(levels.BLOCK_FEATURES)
    paths = [os.path.join(folder, n) for n in ("ndc.json", "formatting.json", "features.tsv")]
    with open(paths[0], "w", encoding="utf-8") as f:
        json.dump(ndc, f)
    with open(paths[1], "w", encoding="utf-8") as f:
        json.dump(formatting, f)
    with open(paths[2], "w", encoding="utf-8") as f:
        f.write("\t".join(["page", "left", "top", "right", "bottom", "text"] + names) + "\n")
        for n, (text, _size, _bold) in enumerate(blocks):
            values = [str(tagged.get(n, 0)) if name == "tagged_level" else "1" if name == "doc_tagged" and tagged
                      else "0" for name in names]
            f.write("\t".join(["1", "72", "72", "300", "90", text] + values) + "\n")
    return paths


class Rows(unittest.TestCase):
    def test_headings_take_their_rule_level_and_their_own_block_features(self):
        blocks = [("Body text of the page.", 10, False), ("1 Introduction", 16, True), ("More body text.", 10, False),
                  ("1.1 Scope", 12, True), ("Body text again.", 10, False)]
        with tempfile.TemporaryDirectory() as folder:
            headings, body, pages = levels.read_recognition(
                *write_recognition(folder, blocks, {1: 1, 3: 2}, tagged={1: 2, 3: 4}))
        self.assertEqual([(h["title"], h["level"]) for h in headings], [("1 Introduction", 1), ("1.1 Scope", 2)])
        tag = levels.BLOCK_FEATURES.index("tagged_level")
        self.assertEqual([h["features"][tag] for h in headings], [2.0, 4.0])
        self.assertEqual((body, pages), (10.0, 1))
        rows = levels.features(headings, body, pages)
        self.assertEqual(len({len(r) for r in rows}), 1)
        self.assertEqual([r[levels.TAGGED_DOCUMENT_COLUMN] for r in rows], [1.0, 1.0])
        self.assertEqual([r[1] for r in rows], [1.6, 1.2])  # size against the body

    def test_numbering_depth(self):
        for title, depth in [("3.2.1 Options", 3), ("A.1 Grammar", 2), ("12 Index", 1), ("Preface", 0),
                             ("2024-01 notes", 0)]:
            with self.subTest(title=title):
                self.assertEqual(levels.numbering_depth(title), depth)

    def test_nesting_closes_jumps_down(self):
        for given, nested in [([2, 3, 1], [1, 2, 1]), ([1, 3, 4, 2], [1, 2, 3, 2]), ([1, 1, 2], [1, 1, 2])]:
            with self.subTest(given=given):
                self.assertEqual(levels.nest(given), nested)


class Model(unittest.TestCase):
    def test_levels_move_only_where_the_model_is_surer_than_the_margin(self):
        # Every document's author sets each heading one level below its rule level.
        data = []
        for n in range(12):
            rows = [[1 + (i % 3)] + [float(i % 3), float(n)] + [0.0] * 60 for i in range(9)]
            data.append((f"doc-{n}", rows, [int(r[0]) + 1 for r in rows]))
        args = argparse.Namespace(alone=False, depth=3, eta=0.3, rounds=20, j=1)
        booster = levels.fit(data, args)
        rows = data[0][1]
        moved = levels.predict_levels(booster, rows, margin=0.0)
        self.assertEqual(moved, [int(r[0]) + 1 for r in rows])
        self.assertEqual(levels.predict_levels(booster, rows, margin=0.0), moved)
        self.assertEqual(levels.predict_levels(booster, rows, margin=1.0), [int(r[0]) for r in rows])
        tagged = [r[:levels.TAGGED_DOCUMENT_COLUMN] + [1.0] + r[levels.TAGGED_DOCUMENT_COLUMN + 1:] for r in rows]
        self.assertEqual(levels.predict_levels(booster, tagged, margin=0.0, tags_decide=True),
                         [int(r[0]) for r in rows])


if __name__ == "__main__":
    unittest.main()
