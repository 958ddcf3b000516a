"""Reads a PDF's bookmark outline as flat items and removes it from a copy (pikepdf).

Every way a bookmark can name its target is followed: an explicit destination array,
a name looked up in the catalog's /Dests dictionary or in the /Names /Dests name tree,
a << /D [...] >> dictionary in their place, and a /GoTo action. The item keeps the
0-based page index and the point the destination shows (x from /XYZ left, /FitV,
/FitBV, /FitR left; y from /XYZ top, /FitH, /FitBH, /FitR top) where it has one.
"""

import sitepath  # noqa: F401
import pikepdf

MAX_ITEMS = 500000  # an outline longer than this is taken to be corrupt
MAX_DEPTH = 64


class DestinationResolver:
    """Turns a destination of any form into (page index, x, y)."""

    def __init__(self, pdf):
        self._pdf = pdf
        self._pages = {page.obj.objgen: index for index, page in enumerate(pdf.pages)}
        self._page_count = len(pdf.pages)
        self._tree = None  # the /Names /Dests tree, read on first need

    def _name_tree(self):
        if self._tree is None:
            self._tree = {}
            names = self._pdf.Root.get("/Names")
            root = names.get("/Dests") if isinstance(names, pikepdf.Dictionary) else None
            if isinstance(root, pikepdf.Dictionary):
                self._walk_tree(root, set(), 0)
        return self._tree

    def _walk_tree(self, node, seen, depth):
        key = node.objgen
        if depth > MAX_DEPTH or (key != (0, 0) and key in seen):
            return
        seen.add(key)
        pairs = node.get("/Names")
        if isinstance(pairs, pikepdf.Array):
            for k in range(0, len(pairs) - 1, 2):
                name = pairs[k]
                if isinstance(name, pikepdf.String):
                    self._tree.setdefault(bytes(name), pairs[k + 1])
        kids = node.get("/Kids")
        if isinstance(kids, pikepdf.Array):
            for kid in kids:
                if isinstance(kid, pikepdf.Dictionary):
                    self._walk_tree(kid, seen, depth + 1)

    def _lookup(self, name):
        """A named destination: Name objects in /Dests, strings in the name tree;
        producers mix the two, so each is tried in the other place as well."""
        if isinstance(name, pikepdf.Name):
            key = str(name)
            raw = key[1:].encode("utf-8", "surrogateescape")
        else:
            raw = bytes(name)
            key = "/" + raw.decode("latin-1")
        dests = self._pdf.Root.get("/Dests")
        if isinstance(dests, pikepdf.Dictionary) and key in dests:
            return dests[key]
        return self._name_tree().get(raw)

    def resolve(self, dest, hops=0):
        if dest is None or hops > 8:
            return None
        if isinstance(dest, (pikepdf.Name, pikepdf.String)):
            return self.resolve(self._lookup(dest), hops + 1)
        if isinstance(dest, pikepdf.Dictionary):
            return self.resolve(dest.get("/D"), hops + 1)
        if isinstance(dest, pikepdf.Array):
            return self._explicit(dest)
        return None

    def _explicit(self, array):
        if len(array) == 0:
            return None
        target = array[0]
        if isinstance(target, pikepdf.Dictionary):
            page = self._pages.get(target.objgen)
        elif isinstance(target, int) and 0 <= target < self._page_count:
            page = int(target)  # page number in place of a reference, as some writers do
        else:
            page = None
        if page is None:
            return None
        kind = str(array[1]) if len(array) > 1 and isinstance(array[1], pikepdf.Name) else ""
        args = [_number(array[k]) for k in range(2, len(array))]
        x = y = None
        if kind == "/XYZ":
            x = args[0] if len(args) > 0 else None
            y = args[1] if len(args) > 1 else None
        elif kind in ("/FitH", "/FitBH"):
            y = args[0] if args else None
        elif kind in ("/FitV", "/FitBV"):
            x = args[0] if args else None
        elif kind == "/FitR" and len(args) >= 4:
            x, y = args[0], args[3]
        return page, x, y


def _number(value):
    if isinstance(value, bool) or value is None:
        return None
    try:
        return float(value)
    except (TypeError, ValueError):
        return None


def _title(item):
    title = item.get("/Title")
    if title is None:
        return ""
    try:
        return str(title)
    except Exception:  # a title that is not text at all still leaves the item in place
        return bytes(title).decode("latin-1")


def _item_destination(item):
    if "/Dest" in item:
        return item["/Dest"]
    action = item.get("/A")
    if isinstance(action, pikepdf.Dictionary) and action.get("/S") == pikepdf.Name.GoTo:
        return action.get("/D")
    return None


def read_outline(pdf):
    """The outline in reading order: dicts with title, level (1 = top), page, x, y."""
    root = pdf.Root.get("/Outlines")
    if not isinstance(root, pikepdf.Dictionary):
        return []
    resolver = DestinationResolver(pdf)
    items = []
    seen = set()
    # (node, level); the stack holds a node's next sibling below its first child so the
    # walk is depth-first in reading order without recursion.
    stack = [(root.get("/First"), 1)]
    while stack and len(items) < MAX_ITEMS:
        node, level = stack.pop()
        if not isinstance(node, pikepdf.Dictionary) or level > MAX_DEPTH:
            continue
        key = node.objgen
        if key != (0, 0):
            if key in seen:
                continue
            seen.add(key)
        target = resolver.resolve(_item_destination(node))
        page, x, y = target if target else (None, None, None)
        items.append({"title": _title(node), "level": level, "page": page, "x": x, "y": y})
        stack.append((node.get("/Next"), level))
        stack.append((node.get("/First"), level + 1))
    return items


def read_outline_file(path):
    with pikepdf.open(path) as pdf:
        return read_outline(pdf), len(pdf.pages)


def strip_outline(source, target):
    """Writes a copy of source without its outline (and without asking viewers to show one)."""
    with pikepdf.open(source) as pdf:
        if "/Outlines" in pdf.Root:
            del pdf.Root["/Outlines"]
        if pdf.Root.get("/PageMode") == pikepdf.Name.UseOutlines:
            pdf.Root["/PageMode"] = pikepdf.Name.UseNone
        pdf.save(target)
