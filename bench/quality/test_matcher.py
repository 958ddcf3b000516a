"""Title normalisation, matching and the figures made of a match."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import matcher  # noqa: E402


def item(title, page, level=1, x=None, y=None):
    return {"title": title, "page": page, "level": level, "x": x, "y": y}


class NormaliseTest(unittest.TestCase):
    ROWS = {
        "decimal numbering": ("3.2 Installing the Base System", "installing the base system"),
        "decimal numbering with dot": ("3.2. Options", "options"),
        "single number": ("7 Index", "index"),
        "number and parenthesis": ("2) Setup", "setup"),
        "appendix letter numbering": ("A.1 Preliminaries", "preliminaries"),
        "letter with dot": ("B. Licence", "licence"),
        "roman with dot": ("IV. Results", "results"),
        "lower-case roman": ("iv) results", "results"),
        "chapter word": ("Chapter 4 Booting", "booting"),
        "chapter word and colon": ("Chapter 4: Booting", "booting"),
        "appendix word and letter": ("Appendix A. Managing", "managing"),
        "part word and roman": ("Part II Reference", "reference"),
        "section word, number and dash": ("Section 3.2.1 - Options", "options"),
        "appendix word and colon": ("Appendix: Tables", "tables"),
        "word without number kept": ("Part of speech", "part of speech"),
        "section as a plain word kept": ("Section headings", "section headings"),
        "article kept": ("A Tour of SWIG", "a tour of swig"),
        "pronoun kept": ("I Am Here", "i am here"),
        "word of roman letters kept": ("Dim. Sizes", "dim. sizes"),
        "digit glued to word kept": ("3D graphics", "3d graphics"),
        "numbering twice": ("3 Chapter 3: Types", "types"),
        "own number before cjk numbering": ("1.1 第1节 介绍", "介绍"),
        "only numbering compared whole": ("Chapter 4", "chapter 4"),
        "bare number compared whole": ("1.2", "1.2"),
        "nfkc ligature": ("\ufb01le systems", "file systems"),
        "nfkc full width": ("\uff21\uff22\uff23 Tools", "abc tools"),
        "case folded": ("STRASSE", "strasse"),
        "sharp s folded": ("Straße", "strasse"),
        "white space collapsed": ("  Getting\n   Started\t", "getting started"),
        "cjk chapter numbering": ("第3章 インストール", "インストール"),
        "chinese section numbering": ("第二节 安装", "安装"),
        "cjk part in roman numerals": ("第III部 実装", "実装"),
        "space between kana removed": ("インス トール の 方法", "インストールの方法"),
        "hangul spaces kept": ("설치  방법", "설치 방법"),
    }

    def test_rows(self):
        for name, (title, expected) in self.ROWS.items():
            with self.subTest(name):
                self.assertEqual(matcher.normalise(title), expected)


class SimilarityTest(unittest.TestCase):
    def test_threshold_is_inclusive(self):
        # 2 of 20 characters differ on each side: ratio 0.8 exactly.
        author = [item("abcdefghij", 0)]
        self.assertEqual(matcher.match(author, [item("abcdefghxy", 0)]), [0])
        self.assertEqual(matcher.match(author, [item("abcdefgxyz", 0)]), [None])


class MatchTest(unittest.TestCase):
    ROWS = {
        "same page": ([item("Overview", 3)], [item("Overview", 3)], [0]),
        "next page": ([item("Overview", 3)], [item("Overview", 4)], [0]),
        "previous page": ([item("Overview", 3)], [item("Overview", 2)], [None]),
        "two pages on": ([item("Overview", 3)], [item("Overview", 5)], [None]),
        "numbering differs": ([item("3.2 Installing", 1)], [item("Installing", 1)], [0]),
        "small typo": ([item("Configuration files", 1)], [item("Configuraton files", 1)], [0]),
        "other title": ([item("Installation", 1)], [item("Introduction", 1)], [None]),
        "unresolved author item": ([item("Overview", None)], [item("Overview", 0)], [None]),
        "written without page": ([item("Overview", 0)], [item("Overview", None)], [None]),
        "one bookmark for one item only": (
            [item("Introduction", 2, level=1), item("Introduction", 2, level=2)],
            [item("Introduction", 2, level=2)],
            [None, 0]),
        "same page preferred to next": (
            [item("Overview", 3), item("Overview", 4)],
            [item("Overview", 4)],
            [None, 0]),
        "closer destination preferred": (
            [item("Notes", 1, y=700), item("Notes", 1, y=300)],
            [item("Notes", 1, y=310)],
            [None, 0]),
        "better title preferred": (
            [item("Data types", 5), item("Data type", 5)],
            [item("Data type", 5)],
            [None, 0]),
        "each item its own bookmark": (
            [item("Alpha", 0), item("Beta", 0), item("Gamma", 1)],
            [item("Gamma", 1), item("Beta", 0), item("Alpha", 0)],
            [2, 1, 0]),
        "nothing written": ([item("Alpha", 0)], [], [None]),
    }

    def test_rows(self):
        for name, (author, written, expected) in self.ROWS.items():
            with self.subTest(name):
                self.assertEqual(matcher.match(author, written), expected)


class FiguresTest(unittest.TestCase):
    def figures(self, author, written):
        c = matcher.counts(author, written, matcher.match(author, written))
        return c, matcher.figures(c)

    def test_precision_counts_written_depth_recall_author_level(self):
        author = [item("One", 0, 1), item("Two", 1, 2)]
        # "Two" is written one level too deep, "Extra" matches nothing.
        written = [item("One", 0, 1), item("Two", 1, 3), item("Extra", 1, 1)]
        c, f = self.figures(author, written)
        self.assertEqual(c["1-2"], {"author": 2, "found": 2, "written": 2, "correct": 1})
        self.assertEqual(c["1-3"], {"author": 2, "found": 2, "written": 3, "correct": 2})
        self.assertAlmostEqual(f["1-2"]["precision"], 0.5)
        self.assertAlmostEqual(f["1-2"]["recall"], 1.0)
        self.assertAlmostEqual(f["1-2"]["f1"], 2 / 3)
        self.assertAlmostEqual(f["1-3"]["precision"], 2 / 3)
        self.assertAlmostEqual(f["level_agreement"], 0.5)

    def test_destination_within_30_points(self):
        author = [item("Near", 0, y=700, x=72), item("Far", 1, y=700), item("Vertical", 2, y=500),
                  item("No author position", 3), item("No written position", 4, y=400),
                  item("Next page", 5, y=100)]
        written = [item("Near", 0, y=680, x=80), item("Far", 1, y=650), item("Vertical", 2, y=525, x=300),
                   item("No author position", 3, y=10), item("No written position", 4),
                   item("Next page", 6, y=100)]
        c, f = self.figures(author, written)
        self.assertEqual(c["found"], 6)
        self.assertEqual(c["dest_judged"], 5)  # the author item without a position is not judged
        self.assertEqual(c["dest_within"], 2)  # "Near" and "Vertical" (x only on one side)
        self.assertAlmostEqual(f["dest_within_30"], 0.4)

    def test_exactly_30_points_is_within(self):
        c, _ = self.figures([item("T", 0, x=0, y=30)], [item("T", 0, x=0, y=0)])
        self.assertEqual(c["dest_within"], 1)

    def test_nothing_written(self):
        c, f = self.figures([item("One", 0), item("Two", 1, 2)], [])
        self.assertEqual(f["1-2"], {"precision": 0.0, "recall": 0.0, "f1": 0.0})
        self.assertIsNone(f["level_agreement"])
        self.assertIsNone(f["dest_within_30"])

    def test_no_author_items_at_the_levels(self):
        c, f = self.figures([item("Deep", 0, 4)], [item("Deep", 0, 4)])
        self.assertIsNone(f["1-2"]["recall"])
        self.assertIsNone(f["1-2"]["f1"])
        self.assertEqual(f["all"]["f1"], 1.0)

    def test_micro_sums_counts(self):
        a = matcher.counts([item("X", 0)], [item("X", 0)], [0])
        b = matcher.counts([item("Y", 0), item("Z", 0), item("W", 0)], [], [None, None, None])
        total = matcher.add_counts(matcher.add_counts({}, a), b)
        self.assertEqual(total["1-2"]["author"], 4)
        self.assertAlmostEqual(matcher.figures(total)["1-2"]["recall"], 0.25)


if __name__ == "__main__":
    unittest.main()
