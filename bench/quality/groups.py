"""Producer groups of the corpus documents, so that figures can be read per kind of document.

The office corpus names its PDFs after the tool that made them ("lo-", "ch-", ...); a
document whose outline is mostly CJK text forms a group of its own whatever its producer,
since its headings fail and succeed for other reasons than the Latin documents' of the same
tool. Documents without a known prefix (the TeX-made dev set) are one group, "other".
"""

PREFIXES = {
    "lo": "LibreOffice Writer",
    "ch": "Chromium",
    "gr": "groff",
    "pm": "pandoc ms",
    "ad": "asciidoctor-pdf",
    "ah": "asciidoctor HTML via Chromium",
    "ph": "pandoc HTML via Chromium",
}
CJK = "cjk"
OTHER = "other"

# The families the README reports, each made of one or more groups.
FAMILIES = [
    ("LibreOffice", ["lo"]),
    ("Chromium", ["ch"]),
    ("groff", ["gr"]),
    ("asciidoctor/pandoc", ["pm", "ad", "ah", "ph"]),
    ("CJK", [CJK]),
]

CJK_SHARE = 0.15  # a Japanese manual names its commands in Latin letters


def _is_cjk(ch):
    cp = ord(ch)
    return (0x3040 <= cp <= 0x30FF      # kana
            or 0x3400 <= cp <= 0x4DBF   # Han extension A
            or 0x4E00 <= cp <= 0x9FFF   # Han
            or 0xAC00 <= cp <= 0xD7AF   # Hangul syllables
            or 0x1100 <= cp <= 0x11FF   # Hangul jamo
            or 0xF900 <= cp <= 0xFAFF)  # Han compatibility


def cjk_share(titles):
    """The share of CJK characters among the letters of the titles."""
    letters = cjk = 0
    for title in titles:
        for ch in title:
            if ch.isalpha():
                letters += 1
                cjk += _is_cjk(ch)
    return cjk / letters if letters else 0.0


def group_of(name, titles):
    if cjk_share(titles) >= CJK_SHARE:
        return CJK
    prefix = name.split("-", 1)[0].lower()
    return prefix if prefix in PREFIXES and "-" in name else OTHER


def label(group):
    if group == CJK:
        return "CJK"
    if group == OTHER:
        return "other"
    return f"{group}- ({PREFIXES[group]})"
