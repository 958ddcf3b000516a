#!/usr/bin/python3
"""Test tool for the harness: writes the input unchanged, without a single bookmark.

    empty.py INPUT OUTPUT
"""

import shutil
import sys

if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("empty.py INPUT OUTPUT")
    shutil.copyfile(sys.argv[1], sys.argv[2])
