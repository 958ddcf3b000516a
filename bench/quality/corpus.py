"""The evaluation corpus: the rows of dev.tsv, their packages and their unpacked files."""

import gzip
import os
import shutil
import subprocess


class Document:
    """One row of the corpus list."""

    def __init__(self, package, path, pages, producer, items, depth):
        self.package = package
        self.path = path
        self.pages = int(pages) if pages.isdigit() else None
        self.producer = producer
        self.items = int(items) if items.isdigit() else None
        self.depth = int(depth) if depth.isdigit() else None
        base = os.path.basename(path)
        for suffix in (".gz", ".pdf"):
            if base.lower().endswith(suffix):
                base = base[: -len(suffix)]
        self.name = base

    @property
    def installed_path(self):
        return "/" + self.path.lstrip("/")

    @property
    def built(self):
        """A PDF made by a corpus build script (an absolute path in the list) rather than one
        a package installs: installing its package does not bring it."""
        return self.path.startswith("/")

    @property
    def compressed(self):
        return self.path.lower().endswith(".gz")


def read_list(path):
    docs = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            fields = line.split("\t")
            if fields[0] == "package" or len(fields) < 6:
                continue
            docs.append(Document(*fields[:6]))
    # Two files may share a base name; the package tells them apart.
    seen = {}
    for d in docs:
        seen[d.name] = seen.get(d.name, 0) + 1
    for d in docs:
        if seen[d.name] > 1:
            d.name = d.package + "-" + d.name
    return docs


def install_packages(docs, log):
    """Installs the packages of the documents whose files are missing.

    Returns {package: reason} for the packages that could not be installed. Each
    package goes in on its own, so one that fails does not hold back the others.
    """
    missing = []
    for d in docs:
        if not d.built and not os.path.exists(d.installed_path) and d.package not in missing:
            missing.append(d.package)
    failed = {}
    if not missing:
        return failed
    apt = ["apt-get"]
    if os.geteuid() != 0:
        if shutil.which("sudo") is None:
            return {p: "not root and no sudo" for p in missing}
        apt = ["sudo", "-n", "apt-get"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    for package in missing:
        log(f"installing {package} ...")
        proc = subprocess.run(
            apt + ["install", "-y", "-q", "--no-install-recommends",
                   "-o", "DPkg::Lock::Timeout=900", package],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True,
        )
        if proc.returncode != 0:
            lines = [l for l in proc.stdout.splitlines() if l.strip()]
            failed[package] = lines[-1] if lines else f"apt-get exited {proc.returncode}"
            log(f"  failed: {failed[package]}")
    return failed


def unpack(doc, folder):
    """The path of the document's PDF: the installed file, or its unpacked copy in folder."""
    if not doc.compressed:
        return doc.installed_path
    target = os.path.join(folder, "original.pdf")
    source = doc.installed_path
    # The folder may have held another list's document of the same name.
    stamp_file = target + ".from"
    made_from = None
    if os.path.exists(target) and os.path.exists(stamp_file):
        with open(stamp_file, encoding="utf-8") as f:
            made_from = f.read()
    if made_from == source and os.path.getmtime(target) >= os.path.getmtime(source):
        return target
    partial = target + ".part"
    with gzip.open(source, "rb") as src, open(partial, "wb") as dst:
        shutil.copyfileobj(src, dst, 1 << 20)
    os.replace(partial, target)
    with open(stamp_file, "w", encoding="utf-8") as f:
        f.write(source)
    return target
