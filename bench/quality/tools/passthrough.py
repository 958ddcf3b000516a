#!/usr/bin/python3
"""Test tool for the harness: writes the original's outline into the stripped copy.

    passthrough.py ORIGINAL INPUT OUTPUT

Every bookmark gets an explicit /XYZ destination on the page the original's points
at, so named destinations, /D dictionaries and actions of the original come out in
another form; the harness must still score the result 1.0.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import sitepath  # noqa: E402,F401
import pikepdf  # noqa: E402
import outline  # noqa: E402


def main(original, source, target):
    items, _ = outline.read_outline_file(original)
    with pikepdf.open(source) as pdf:
        with pdf.open_outline(max_depth=outline.MAX_DEPTH) as tree:
            parents = [tree.root]  # parents[k] holds the children at level k + 1
            for item in items:
                if item["page"] is None:
                    continue
                level = min(item["level"], len(parents))
                del parents[level:]
                dest = pikepdf.Array([
                    pdf.pages[item["page"]].obj, pikepdf.Name.XYZ,
                    item["x"], item["y"], None,
                ])
                node = pikepdf.OutlineItem(item["title"], dest)
                parents[level - 1].append(node)
                parents.append(node.children)
        pdf.save(target)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__.strip().splitlines()[2].strip())
    sys.exit(main(*sys.argv[1:]))
