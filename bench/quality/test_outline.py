"""Outline reading and stripping on small PDFs, and the harness from end to end."""

import contextlib
import io
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import sitepath  # noqa: E402,F401
import pikepdf  # noqa: E402
from pikepdf import Array, Dictionary, Name, String  # noqa: E402

import evaluate  # noqa: E402
import outline  # noqa: E402

Null = None


def build_fixture(path):
    """Four pages and an outline that names its targets in every way a PDF can."""
    pdf = pikepdf.new()
    for _ in range(4):
        pdf.add_blank_page(page_size=(612, 792))
    p = [page.obj for page in pdf.pages]
    pdf.Root.Dests = pdf.make_indirect(Dictionary(chap1=Array([p[0], Name.XYZ, 72, 700, Null])))
    leaf = pdf.make_indirect(Dictionary(
        Names=Array([String("sec1"), Array([p[1], Name.FitH, 650]),
                     String("sec2"), Dictionary(D=Array([p[2], Name.XYZ, Null, 500, 0]))]),
        Limits=Array([String("sec1"), String("sec2")])))
    pdf.Root.Names = Dictionary(Dests=pdf.make_indirect(Dictionary(Kids=Array([leaf]))))

    def node(title, **entries):
        return pdf.make_indirect(Dictionary(Title=String(title), **entries))

    chapter = node("Chapter One", Dest=Name("/chap1"))
    section = node("Named in the tree", Dest=String("sec1"))
    action = node("Through an action", A=Dictionary(S=Name.GoTo, D=String("sec2")))
    explicit = node("Whole page", Dest=Array([p[3], Name.Fit]))
    rect = node("Rectangle", Dest=Array([p[3], Name.FitR, 10, 20, 300, 400]))
    number = node("Page number", Dest=Array([2, Name.XYZ, 0, 100, 0]))
    uri = node("Web link", A=Dictionary(S=Name.URI, URI=String("http://127.0.0.1/")))
    missing = node("Missing name", Dest=Name("/nosuch"))
    unicode_title = node("Überblick – 概要", Dest=Array([p[1], Name.XYZ, 50, 300, 0]))

    outlines = pdf.make_indirect(Dictionary(Type=Name.Outlines))

    def chain(parent, kids):
        parent.First, parent.Last = kids[0], kids[-1]
        for a, b in zip(kids, kids[1:]):
            a.Next, b.Prev = b, a
        for k in kids:
            k.Parent = parent

    chain(outlines, [chapter, explicit, number, uri, missing, unicode_title])
    chain(chapter, [section, action])
    chain(explicit, [rect])
    unicode_title.Next = chapter  # a loop back to the start must not make the walk endless
    pdf.Root.Outlines = outlines
    pdf.Root.PageMode = Name.UseOutlines
    pdf.save(path)


EXPECTED = [
    ("Chapter One", 1, 0, 72.0, 700.0),
    ("Named in the tree", 2, 1, None, 650.0),
    ("Through an action", 2, 2, None, 500.0),
    ("Whole page", 1, 3, None, None),
    ("Rectangle", 2, 3, 10.0, 400.0),
    ("Page number", 1, 2, 0.0, 100.0),
    ("Web link", 1, None, None, None),
    ("Missing name", 1, None, None, None),
    ("Überblick – 概要", 1, 1, 50.0, 300.0),
]


def flat(items):
    return [(i["title"], i["level"], i["page"], i["x"], i["y"]) for i in items]


class OutlineTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.fixture = os.path.join(self.tmp.name, "fixture.pdf")
        build_fixture(self.fixture)

    def tearDown(self):
        self.tmp.cleanup()

    def test_every_destination_form_resolves(self):
        items, pages = outline.read_outline_file(self.fixture)
        self.assertEqual(pages, 4)
        self.assertEqual(flat(items), EXPECTED)

    def test_strip_removes_outline_and_keeps_destinations(self):
        stripped = os.path.join(self.tmp.name, "stripped.pdf")
        outline.strip_outline(self.fixture, stripped)
        with pikepdf.open(stripped) as pdf:
            self.assertNotIn("/Outlines", pdf.Root)
            self.assertEqual(pdf.Root.PageMode, Name.UseNone)
            self.assertIn("/Dests", pdf.Root)  # the document's own links still need them
            self.assertEqual(outline.read_outline(pdf), [])
            self.assertEqual(len(pdf.pages), 4)

    def test_passthrough_tool_writes_the_original_outline(self):
        stripped = os.path.join(self.tmp.name, "stripped.pdf")
        output = os.path.join(self.tmp.name, "out.pdf")
        outline.strip_outline(self.fixture, stripped)
        subprocess.run([sys.executable, os.path.join(HERE, "tools", "passthrough.py"),
                        self.fixture, stripped, output], check=True)
        items, _ = outline.read_outline_file(output)
        self.assertEqual(flat(items), [e for e in EXPECTED if e[2] is not None])

    def test_passthrough_keeps_deep_outlines(self):
        # Real manuals nest deeper than pikepdf's default outline depth of 15.
        deep = os.path.join(self.tmp.name, "deep.pdf")
        pdf = pikepdf.new()
        pdf.add_blank_page()
        parent = pdf.make_indirect(Dictionary(Type=Name.Outlines))
        pdf.Root.Outlines = parent
        for level in range(1, 21):
            node = pdf.make_indirect(Dictionary(
                Title=String(f"Level {level}"), Parent=parent,
                Dest=Array([pdf.pages[0].obj, Name.XYZ, 0, 800 - level, 0])))
            parent.First = parent.Last = node
            parent = node
        pdf.save(deep)
        stripped = os.path.join(self.tmp.name, "deep-stripped.pdf")
        outline.strip_outline(deep, stripped)
        output = os.path.join(self.tmp.name, "out.pdf")
        subprocess.run([sys.executable, os.path.join(HERE, "tools", "passthrough.py"),
                        deep, stripped, output], check=True)
        items, _ = outline.read_outline_file(output)
        self.assertEqual([i["level"] for i in items], list(range(1, 21)))


class HarnessTest(unittest.TestCase):
    """evaluate.main on a one-document corpus that points at a fixture."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.fixture = os.path.join(self.tmp.name, "fixture.pdf")
        build_fixture(self.fixture)
        self.corpus = os.path.join(self.tmp.name, "dev.tsv")
        with open(self.corpus, "w") as f:
            f.write("package\tpath\tpages\tproducer\toutline_items\toutline_depth\n")
            f.write(f"none\t{self.fixture.lstrip('/')}\t4\ttest\t9\t2\n")

    def tearDown(self):
        self.tmp.cleanup()

    def run_harness(self, tool, *extra):
        results = os.path.join(self.tmp.name, "results")
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
            code = evaluate.main(["--corpus", self.corpus, "--no-install", "-j", "1",
                                  "--work", os.path.join(self.tmp.name, "work"),
                                  "--results", results, "--name", "t", "--tool", tool, *extra])
        self.assertEqual(code, 0)
        with open(os.path.join(results, "t.json")) as f:
            result = json.load(f)
        self.assertTrue(os.path.exists(os.path.join(results, "t.md")))
        return result["documents"][0], result["overall"]

    def tool(self, name):
        return f"{sys.executable} {os.path.join(HERE, 'tools', name)}"

    def test_passthrough_scores_one(self):
        doc, total = self.run_harness(self.tool("passthrough.py") + " {original} {input} {output}")
        self.assertEqual(doc["status"], "ok")
        self.assertEqual(doc["author_items"], 9)
        self.assertEqual(doc["author_unresolved"], 2)
        for levels in ("1-2", "1-3"):
            self.assertEqual(total["micro"][levels], {"precision": 1.0, "recall": 1.0, "f1": 1.0})
        self.assertEqual(total["micro"]["level_agreement"], 1.0)
        self.assertEqual(total["micro"]["dest_within_30"], 1.0)
        self.assertEqual(total["counts"]["dest_judged"], 6)

    def test_empty_tool_scores_zero_recall(self):
        doc, total = self.run_harness(self.tool("empty.py") + " {input} {output}")
        self.assertEqual(doc["status"], "ok")
        self.assertEqual(doc["written_items"], 0)
        self.assertEqual(total["micro"]["1-2"]["recall"], 0.0)
        self.assertEqual(total["micro"]["1-2"]["f1"], 0.0)

    def test_failing_tool_counts_as_nothing_written(self):
        doc, total = self.run_harness(
            f"{sys.executable} -c 'import sys; sys.exit(\"cannot open the PDF\")' {{output}}")
        self.assertEqual(doc["status"], "exit 1")
        self.assertEqual(doc["reason"], "cannot open the PDF")
        self.assertEqual(total["tool_failures"], 1)
        self.assertEqual(total["micro"]["1-3"]["recall"], 0.0)

    def test_tool_without_output_file(self):
        doc, _ = self.run_harness(f"{sys.executable} -c 'pass' {{output}}")
        self.assertEqual(doc["status"], "no output")

    def test_tool_past_its_time_is_stopped(self):
        # The tool never ends by itself; only the harness's bound ends it.
        doc, total = self.run_harness(
            f"{sys.executable} -c 'import time\nwhile True: time.sleep(1)' {{output}}",
            "--timeout", "0.5")
        self.assertEqual(doc["status"], "timeout")
        self.assertLess(doc["seconds"], 30)


if __name__ == "__main__":
    unittest.main()
