"""Title normalisation, bookmark matching and the figures computed from a match.

An author item is found when a written bookmark has a similar title on the same
page or the next one; each written bookmark is used for at most one author item.
Nothing here touches a PDF: items are plain dicts with "title", "level" (1 = top),
"page" (0-based index, None when unresolved) and "x"/"y" (None when absent).
"""

import re
import unicodedata

import sitepath  # noqa: F401

try:
    import Levenshtein as _lev

    def similarity(a, b):
        """Ratio in [0, 1]; 1.0 for equal strings."""
        if not a and not b:
            return 1.0
        return _lev.ratio(a, b)
except ImportError:  # difflib gives nearly the same ratio, only slower
    import difflib

    def similarity(a, b):
        if not a and not b:
            return 1.0
        return difflib.SequenceMatcher(None, a, b, autojunk=False).ratio()


SIMILARITY_THRESHOLD = 0.8
DESTINATION_TOLERANCE = 30.0  # points

# Roman numerals proper, so that words made of the same letters ("dim", "mild") stay.
_ROMAN = r"(?=[ivxlcdm])m{0,4}(?:cm|cd|d?c{0,3})(?:xc|xl|l?x{0,3})(?:ix|iv|v?i{0,3})"
_NUMBER = r"(?:\d+|" + _ROMAN + r"|[a-z])(?:[.\-]\d+)*"
_SEPARATOR = r"[.:\-\u2013\u2014)]"
# "Chapter 4", "Appendix A.", "Part IV:", "Section 3.2 -", "Appendix: Foo"; the word
# needs a number or a separator after it, or "Part of speech" would lose "Part".
_WORD_PREFIX = re.compile(
    r"^(?:chapter|section|part|appendix)(?:\s+" + _NUMBER + r"\s*" + _SEPARATOR + r"?|\s*"
    + _SEPARATOR + r")\s+",
    re.IGNORECASE,
)
# "3.2", "3.2.", "3)", "A.1", "A.", "IV.", "iv)". A bare letter or roman numeral needs
# its dot or parenthesis, or "A Tour of ..." and "I Am" would lose their first word.
_NUMBER_PREFIX = re.compile(
    r"^(?:\d+(?:[.\-]\d+)*[.):]?"
    r"|[a-z](?:\.\d+)+[.):]?"
    r"|(?:" + _ROMAN + r"|[a-z])(?:\.\d+)*[.)])\s+",
    re.IGNORECASE,
)
# CJK numbering such as "第3章", "第二节", "第 1 部", "第II部" (roman numerals are
# folded to lower case by then).
_CJK_PREFIX = re.compile(
    r"^第\s*(?:[0-9〇一二三四五六七八九十百千]+|" + _ROMAN + r")\s*[章節节部篇编編条]\s*"
)
_SPACE = re.compile(r"\s+")
# Han and kana do not separate words with spaces, so a space between two of them
# is layout, not text. Hangul does use spaces and is left alone.
_CJK_CHAR = r"[\u3040-\u30ff\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\u3000-\u303f\uff00-\uffef]"
_CJK_GAP = re.compile(r"(?<=" + _CJK_CHAR + r") (?=" + _CJK_CHAR + r")")


def strip_numbering(text):
    """Removes leading numbering ("3.2", "Chapter 4", "第3章") from a collapsed title.

    Numbering can come twice ("Chapter 3 3.1 Foo", or a tool's own number before the
    author's), so a few rounds are taken until nothing changes.
    """
    for _ in range(3):
        before = text
        text = _WORD_PREFIX.sub("", text, count=1)
        text = _CJK_PREFIX.sub("", text, count=1)
        text = _NUMBER_PREFIX.sub("", text, count=1)
        if text == before:
            break
    return text


def normalise(title):
    """The form in which titles are compared."""
    text = unicodedata.normalize("NFKC", title or "")
    text = text.casefold()
    text = _SPACE.sub(" ", text).strip()
    text = _CJK_GAP.sub("", text)
    stripped = strip_numbering(text).strip()
    # A title that is nothing but numbering ("Chapter 4", "A.1") is compared whole.
    return stripped if stripped else text


def match(author, written, threshold=SIMILARITY_THRESHOLD):
    """Pairs author items with written bookmarks.

    Returns a list as long as author: for each author item the index of its written
    bookmark, or None. Candidates lie on the author's page or the next one; the best
    pairs are taken first (higher similarity, then same page, same level, nearer).
    """
    by_page = {}
    for j, w in enumerate(written):
        if w.get("page") is not None:
            by_page.setdefault(w["page"], []).append(j)
    written_norm = [normalise(w.get("title", "")) for w in written]

    candidates = []
    for i, a in enumerate(author):
        page = a.get("page")
        if page is None:
            continue
        a_norm = normalise(a.get("title", ""))
        for offset in (0, 1):
            for j in by_page.get(page + offset, ()):
                ratio = similarity(a_norm, written_norm[j])
                if ratio < threshold:
                    continue
                w = written[j]
                same_level = a.get("level") == w.get("level")
                dist = distance(a, w)
                candidates.append(
                    (-ratio, offset, 0 if same_level else 1,
                     dist if dist is not None else float("inf"), i, j)
                )
    candidates.sort()

    result = [None] * len(author)
    used = set()
    for _r, _o, _l, _d, i, j in candidates:
        if result[i] is None and j not in used:
            result[i] = j
            used.add(j)
    return result


def distance(a, w):
    """Distance in points between two destinations on the same page, None when unknown.

    Both with x and y: the distance of the points; both with y only on one side's x:
    the vertical distance (a heading is found by its height on the page).
    """
    if a.get("page") is None or a.get("page") != w.get("page"):
        return None
    ay, wy = a.get("y"), w.get("y")
    if ay is None or wy is None:
        return None
    ax, wx = a.get("x"), w.get("x")
    if ax is None or wx is None:
        return abs(ay - wy)
    return ((ax - wx) ** 2 + (ay - wy) ** 2) ** 0.5


LEVEL_SETS = {"1-2": (1, 2), "1-3": (1, 3), "all": (1, 10 ** 6)}


def counts(author, written, pairs):
    """Raw counts of one document; sums of these give the micro averages."""
    matched_written = {j for j in pairs if j is not None}
    out = {}
    for name, (lo, hi) in LEVEL_SETS.items():
        in_set = [i for i, a in enumerate(author) if lo <= a["level"] <= hi]
        w_in_set = [j for j, w in enumerate(written) if lo <= w["level"] <= hi]
        out[name] = {
            "author": len(in_set),
            "found": sum(1 for i in in_set if pairs[i] is not None),
            "written": len(w_in_set),
            "correct": sum(1 for j in w_in_set if j in matched_written),
        }
    found = [(a, written[pairs[i]]) for i, a in enumerate(author) if pairs[i] is not None]
    out["found"] = len(found)
    out["level_same"] = sum(1 for a, w in found if a["level"] == w["level"])
    # Only the author's position is the reference: an author item without one cannot be
    # judged and is left out; a written bookmark without one, or on the next page, is off.
    judged = [(a, w) for a, w in found if a.get("y") is not None]
    out["dest_judged"] = len(judged)
    out["dest_within"] = sum(
        1 for a, w in judged
        if (d := distance(a, w)) is not None and d <= DESTINATION_TOLERANCE
    )
    return out


def _ratio(num, den):
    return num / den if den else None


def figures(c):
    """Precision, recall, F1 per level set and the shares, from counts()."""
    out = {}
    for name in LEVEL_SETS:
        s = c[name]
        recall = _ratio(s["found"], s["author"])
        precision = _ratio(s["correct"], s["written"])
        if precision is None and s["author"]:
            precision = 0.0  # nothing written where something was expected
        if recall and precision:
            f1 = 2 * precision * recall / (precision + recall)
        elif recall is None and precision is None:
            f1 = None
        else:
            f1 = 0.0
        out[name] = {"precision": precision, "recall": recall, "f1": f1}
    out["level_agreement"] = _ratio(c["level_same"], c["found"])
    out["dest_within_30"] = _ratio(c["dest_within"], c["dest_judged"])
    return out


def add_counts(total, c):
    """Adds the counts c into total (both as made by counts())."""
    for key, value in c.items():
        if isinstance(value, dict):
            slot = total.setdefault(key, {})
            for k, v in value.items():
                slot[k] = slot.get(k, 0) + v
        else:
            total[key] = total.get(key, 0) + value
    return total
