"""Producer groups of the corpus documents and the figures gathered per group."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import evaluate  # noqa: E402
import groups  # noqa: E402
import matcher  # noqa: E402


class GroupOfTest(unittest.TestCase):
    ROWS = {
        "writer prefix": ("lo-sqlite-fileformat", ["File Format", "Pages"], "lo"),
        "chromium prefix": ("ch-py-os", ["Files and Directories"], "ch"),
        "html via chromium": ("ph-golang-memory-model", ["Introduction"], "ph"),
        "japanese outline of a writer export": ("lo-devref-ja-tools", ["パッケージの概要", "dpkg"], groups.CJK),
        "korean outline": ("ch-apache-ko-logs", ["로그 파일"], groups.CJK),
        "a few han names in latin titles stay latin": ("ch-x", ["Using 中文 input", "Fonts and keyboards"], "ch"),
        "dev-set name": ("pgfmanual", ["Tutorials"], groups.OTHER),
        "word that starts like a prefix": ("local-guide", ["Setup"], groups.OTHER),
        "prefix without a dash": ("lo", ["Setup"], groups.OTHER),
    }

    def test_rows(self):
        for label, (name, titles, expected) in self.ROWS.items():
            with self.subTest(label):
                self.assertEqual(groups.group_of(name, titles), expected)


def row(name, group, author, found, status="ok"):
    """A document row whose level 1 items were all written at level 1, found of them matched."""
    written = [{"title": f"w{i}", "level": 1, "page": 0, "x": None, "y": None} for i in range(author)]
    items = [{"title": f"w{i}", "level": 1, "page": 0, "x": None, "y": None} for i in range(author)]
    pairs = [i if i < found else None for i in range(author)]
    counts = matcher.counts(items, written, pairs)
    return {"name": name, "group": group, "status": status, "seconds": 1.0,
            "counts": counts, "figures": matcher.figures(counts)}


class GroupedTest(unittest.TestCase):
    def test_groups_and_families_sum_their_own_documents(self):
        rows = [row("lo-a", "lo", 10, 10), row("ad-b", "ad", 10, 5), row("pm-c", "pm", 10, 0),
                row("ch-d", "ch", 4, 4), {"name": "ah-e", "group": "ah", "status": "skipped"}]
        by_group, families = evaluate.grouped(rows)
        self.assertEqual(sorted(by_group), ["ad", "ah", "ch", "lo", "pm"])
        self.assertEqual(by_group["ad"]["micro"]["1-2"]["recall"], 0.5)
        self.assertEqual(by_group["ah"]["documents"], 0)
        mixed = families["asciidoctor/pandoc"]
        self.assertEqual(mixed["documents"], 2)
        self.assertEqual(mixed["counts"]["1-2"]["author"], 20)
        self.assertEqual(mixed["micro"]["1-2"]["recall"], 0.25)
        self.assertNotIn("CJK", families)
        self.assertEqual(families["LibreOffice"]["micro"]["1-2"]["f1"], 1.0)


if __name__ == "__main__":
    unittest.main()
