#!/usr/bin/python3
"""Prints the Markdown table of figures per producer family, before and after, from result
files of evaluate.py: the dev set's overall figures, then each family of the office corpus
and its overall figures.

    bench/quality/tools/group_table.py DEV_BEFORE.json DEV_AFTER.json OFFICE_BEFORE.json OFFICE_AFTER.json
"""

import json
import sys


def _f(value):
    return "–" if value is None else f"{value:.3f}"


def cells(summary):
    m = summary["micro"]
    c = summary["counts"].get("all", {})
    return [str(summary["documents"]), str(c.get("author", 0)),
            f"{_f(m['1-2']['f1'])} ({_f(m['1-2']['precision'])} / {_f(m['1-2']['recall'])})",
            _f(m["1-3"]["f1"]), _f(m["level_agreement"]), _f(m["dest_within_30"])]


def main(argv):
    if len(argv) != 4:
        sys.exit(__doc__)
    dev_before, dev_after, office_before, office_after = (json.load(open(p, encoding="utf-8")) for p in argv)
    rows = [("TeX dev set (dev.tsv)", dev_before["overall"], dev_after["overall"])]
    for family, after in office_after["families"].items():
        before = office_before["families"].get(family)
        if before:
            rows.append((f"{family} (office)", before, after))
    rows.append(("office set overall", office_before["overall"], office_after["overall"]))
    print("| group | | documents | items | F1 levels 1–2 (P / R) | F1 levels 1–3 | found at the author's level "
          "| destination within 30 pt |")
    print("|---|---|---:|---:|---|---|---|---|")
    for name, before, after in rows:
        print("| " + " | ".join([name, "before"] + cells(before)) + " |")
        print("| " + " | ".join(["", "after"] + cells(after)) + " |")


if __name__ == "__main__":
    main(sys.argv[1:])
