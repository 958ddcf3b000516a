#!/usr/bin/python3
"""stats.py LIST.tsv : PDFs, pages and headings (outline items) of a corpus list, per producer (the prefix of the
file name) and for the CJK documents."""
import collections, os, sys

CJK = (", ja", ", zh-cn", ", zh-tw")
groups = collections.defaultdict(lambda: [0, 0, 0])
for line in open(sys.argv[1], encoding="utf-8"):
    f = line.rstrip("\n").split("\t")
    if line.startswith("#") or f[0] == "package": continue
    prefix = os.path.basename(f[1]).split("-")[0]
    for g in (prefix, "CJK" if any(c in f[3] for c in CJK) else None, "all"):
        if g:
            s = groups[g]; s[0] += 1; s[1] += int(f[2]); s[2] += int(f[4])
print("group  PDFs  pages  headings")
for g in sorted(groups, key=lambda g: (g in ("CJK", "all"), g)):
    print("%-5s %5d %6d %9d" % (g, *groups[g]))
