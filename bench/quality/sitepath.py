"""Lets a Python of another installation (pyenv, venv) of the same minor version use
Debian's python3-pikepdf and python3-levenshtein, which only Debian's own sees."""

import os
import sys

DIST_PACKAGES = "/usr/lib/python3/dist-packages"
_SAME_VERSION_STDLIB = "/usr/lib/python%d.%d" % sys.version_info[:2]

if (os.path.isdir(DIST_PACKAGES) and os.path.isdir(_SAME_VERSION_STDLIB)
        and DIST_PACKAGES not in sys.path):
    sys.path.append(DIST_PACKAGES)  # last, so the interpreter's own packages still win
