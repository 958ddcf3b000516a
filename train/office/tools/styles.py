"""House styles drawn at random, one per document, from a generator seeded with the document's name, so that a
rebuild gives the same PDF: Writer reference documents (refdoc.py variants), Chromium style sheets, asciidoctor-pdf
themes and groff macro-package settings. Each draw mixes page size and orientation, columns, faces, sizes, colours,
weight, slant, capitals, numbering and running heads the way real house styles do, including the hard cases: headings
in the body size told apart by weight or colour alone, bold-italic headings barely above the body, shaded boxes."""
import hashlib, random

SERIF = ["Liberation Serif", "DejaVu Serif", "Noto Serif", "Caladea", "P052", "C059", "URW Bookman", "Nimbus Roman"]
SANS = ["Liberation Sans", "DejaVu Sans", "Noto Sans", "Carlito", "Open Sans", "Nimbus Sans", "URW Gothic"]
CJK = {"ja": ("Noto Serif CJK JP", "Noto Sans CJK JP"), "zh-cn": ("Noto Serif CJK SC", "Noto Sans CJK SC"),
       "zh-tw": ("Noto Serif CJK TC", "Noto Sans CJK TC")}
COLOURS = ["1F3864", "2E7D32", "8B0000", "1B7F79", "C55A11", "7B2C8F", "2F5597", "003366", "7F3F00", "A52A2A", "404040",
           "00695C", "AD1457", "4E342E", "283593"]


def rng(name, what):
    """The generator for one kind of choice of one document: the same name gives the same draws on every machine."""
    return random.Random(int(hashlib.sha256(("%s/%s" % (name, what)).encode()).hexdigest()[:16], 16))


def heads_ladder(r, body, fam, size, top, colour, schemes):
    """Four heading styles (font, size, colour, bold, italic) of one scheme."""
    scheme = r.choice(schemes)
    if scheme == "ladder":  # sizes step down, bold
        step = (top - size) / 3.0
        sizes = [round(top - i * step, 1) for i in range(4)]
        return scheme, [(fam, sizes[i], colour if i < 2 else None, True, i == 3) for i in range(4)]
    if scheme == "same-size":  # all in the body size: weight and slant alone tell them apart
        return scheme, [(fam, size, None, True, False), (fam, size, None, True, False), (fam, size, None, True, True),
                        (fam, size, None, False, True)]
    if scheme == "colour-only":  # regular weight: size and colour make the heading
        c2 = r.choice(COLOURS)
        return scheme, [(fam, round(size * 1.35, 1), colour, False, False), (fam, round(size * 1.12, 1), c2, False, False),
                        (fam, size, colour, False, False), (fam, size, c2, False, True)]
    if scheme == "near-body":  # bold italic half a point above the body
        return scheme, [(fam, round(size * 1.5, 1), colour, True, False), (fam, round(size * 1.2, 1), colour, True, False),
                        (fam, size + 0.5, None, True, True), (body, size, None, True, False)]
    # "big": a large first level, then bold at body size
    return scheme, [(fam, round(size * 1.9, 1), colour, r.random() < 0.5, False), (fam, round(size * 1.4, 1), colour, True, False),
                    (fam, round(size * 1.1, 1), None, True, False), (fam, size, None, True, True)]


def writer(name, kind, lang=None):
    """A refdoc.py variant for a .docx or .odt reference document."""
    r = rng(name, "writer")
    v = dict(page=r.choice(["a4", "a4", "letter", "letter", "a5", "b5", "legal"]), margin=round(r.uniform(0.55, 1.25), 2))
    if r.random() < 0.15: v["landscape"] = True
    if r.random() < 0.15 and v["page"] not in ("a5",): v["cols"] = 2
    if lang:
        serif, sans = CJK[lang]
        body, fam = (serif, sans) if r.random() < 0.6 else (sans, serif if r.random() < 0.5 else sans)
    else:
        body = r.choice(SERIF + SANS)
        fam = body if r.random() < 0.35 else r.choice(SANS + SERIF)
    size = r.choice([9, 9.5, 10, 10, 10.5, 11, 11, 12])
    v["body"] = (body, size)
    scheme, v["heads"] = heads_ladder(r, body, fam, size, round(size * r.uniform(1.4, 2.0), 1), r.choice(COLOURS + [None] * 4),
                                      ["ladder", "ladder", "same-size", "colour-only", "near-body", "big"])
    if r.random() < 0.3: v["caps"] = 1  # the first level in capitals
    if r.random() < 0.3: v["head"] = "title" if kind == "docx" else "chapter"
    if kind == "odt" and r.random() < 0.35: v["number"] = r.choice(["decimal", "decimal", "roman"])
    v["scheme"] = scheme
    return v


def numbered(name):
    """Whether pandoc numbers the sections itself (docx, HTML): the numbers are then printed text."""
    return rng(name, "numbered").random() < 0.3


def css(name, lang=None, counters=True):
    """A print style sheet for a pandoc-made HTML page (COUNTERS: it may number the headings itself)."""
    r = rng(name, "css")
    page = r.choice(["A4", "A4", "letter", "letter", "A5", "B5", "legal"])
    if r.random() < 0.12: page += " landscape"
    margin = r.choice(["12mm", "16mm", "20mm", "25mm", "0.75in", "1in"])
    if lang:
        serif, sans = CJK[lang]
        body, fam = (serif, sans) if r.random() < 0.5 else (sans, sans)
        body, fam = "'%s'" % body, "'%s'" % fam
    else:
        body = "'%s'" % r.choice(SERIF + SANS)
        fam = body if r.random() < 0.3 else "'%s'" % r.choice(SANS + SERIF)
    size = r.choice([9, 10, 10.5, 11, 12, 12, 13])
    colour = r.choice(COLOURS + [None] * 3)
    scheme, heads = heads_ladder(r, body, fam, size, round(size * r.uniform(1.5, 2.3), 1), colour,
                                 ["ladder", "ladder", "same-size", "colour-only", "near-body", "big"])
    rules = ["@page { size: %s; margin: %s; }" % (page, margin),
             "html { font-family: %s; font-size: %spt; line-height: %.2f; }" % (body, size, r.uniform(1.2, 1.6)),
             "body { margin: 0; max-width: none; }", "pre, code { font-family: '%s'; font-size: 0.9em; }" % r.choice(
                 ["Liberation Mono", "DejaVu Sans Mono", "Nimbus Mono PS"]),
             "pre { white-space: pre-wrap; }", "table { border-collapse: collapse; } td, th { border: 1px solid #999; padding: 2px 4px; }",
             "header#title-block-header { margin-bottom: 1.5em; }"]
    if r.random() < 0.15: rules.append("body { column-count: 2; column-gap: 8mm; }")
    if r.random() < 0.3: rules.append("p { text-align: justify; }")
    for i, (f, s, c, b, it) in enumerate(heads, 1):
        rule = "font-family: %s; font-size: %spt; font-weight: %s; font-style: %s; color: #%s; margin: %.1fem 0 %.1fem 0;" % (
            f, s, "bold" if b else "normal", "italic" if it else "normal", c or "000000", r.uniform(0.6, 1.6), r.uniform(0.2, 0.7))
        if i == 1 and r.random() < 0.25: rule += " text-transform: uppercase; letter-spacing: 0.04em;"
        if i <= 2 and r.random() < 0.2: rule += " border-bottom: 1px solid #%s; padding-bottom: 2px;" % (c or "888888")
        if i <= 2 and r.random() < 0.12: rule += " background: #E8EEF4; padding: 3px 6px;"
        if r.random() < 0.08: rule += " text-align: center;"
        rules.append("h%d { %s }" % (i, rule))
        if i == 4: rules.append("h5, h6 { font-family: %s; font-size: %spt; font-weight: bold; font-style: italic; }" % (f, s))
    rules.append(".title { font-family: %s; font-size: %spt; font-weight: bold; text-align: %s; }" % (
        fam, round(heads[0][1] * 1.25, 1), r.choice(["center", "left"])))
    if r.random() < 0.25 and counters:  # numbers printed by the style sheet, not in the text
        rules += ["body { counter-reset: h1; } h1 { counter-reset: h2; } h2 { counter-reset: h3; }",
                  "h1::before { counter-increment: h1; content: counter(h1) \". \"; }",
                  "h2::before { counter-increment: h2; content: counter(h1) \".\" counter(h2) \" \"; }",
                  "h3::before { counter-increment: h3; content: counter(h1) \".\" counter(h2) \".\" counter(h3) \" \"; }"]
    return "\n".join(rules) + "\n", dict(scheme=scheme, page=page)


def print_options(name):
    """Chromium's own header and footer (date, title, address, page numbers) on some prints; a page size on others."""
    r = rng(name, "print")
    return dict(header_footer=r.random() < 0.25, page=r.choice([None, None, None, "A4", "letter", "A5"]))


def adoc_theme(name):
    """An asciidoctor-pdf theme (YAML) that extends a built-in one, plus the document attributes to set."""
    r = rng(name, "adoc")
    base = r.choice(["default", "default", "default-sans", "base"])
    attrs = []
    if r.random() < 0.45: attrs.append("sectnums")
    if r.random() < 0.25: attrs.append("doctype=book")
    if r.random() < 0.2: attrs.append("toc")
    if base == "base" or r.random() < 0.3:
        return None, ["pdf-theme=" + base] + attrs
    size = r.choice([9, 10, 10.5, 11, 12])
    colour = r.choice(COLOURS)
    top = round(size * r.uniform(1.6, 2.4), 1)
    lines = ["extends: %s" % base, "page:", "  size: %s" % r.choice(["A4", "Letter", "A5", "Legal"]),
             "  layout: %s" % ("landscape" if r.random() < 0.1 else "portrait"),
             "  margin: [%s, %s, %s, %s]" % tuple([r.choice(["0.5in", "0.67in", "0.8in", "1in"])] * 2 + [r.choice(["0.6in", "0.8in"])] * 2),
             "base:", "  font-size: %s" % size, "heading:", "  font-color: '%s'" % colour,
             "  font-style: %s" % r.choice(["bold", "bold", "normal", "bold_italic"]),
             "  h2-font-size: %s" % top, "  h3-font-size: %s" % round(top * 0.8, 1), "  h4-font-size: %s" % round(top * 0.65, 1),
             "  h5-font-size: %s" % size, "  h6-font-size: %s" % size]
    if r.random() < 0.3:
        lines += ["  h2-text-transform: uppercase"]
    if r.random() < 0.35:
        lines += ["header:", "  height: 0.5in", "  recto:", "    right:", "      content: '{page-number}'", "    left:",
                  "      content: '{document-title}'", "  verso:", "    left:", "      content: '{page-number}'", "    right:",
                  "      content: '{document-title}'"]
    return "\n".join(lines) + "\n", ["pdf-theme=theme.yml", "pdf-themesdir=."] + attrs


def mom(name):
    """toroff.py settings for a groff mom document."""
    r = rng(name, "mom")
    fam = r.choice(["T", "P", "N", "BM", "H", "A"])
    size = r.choice([9.5, 10, 10.5, 11, 11.5, 12])
    st = dict(family=fam, size=size, lead=round(size * r.uniform(1.2, 1.4), 1))
    if r.random() < 0.5: st["headfam"] = r.choice(["H", "A", "T", "P"])
    if r.random() < 0.4: st["number"] = True
    if r.random() < 0.2: st.update(columns=2, codesize=80, codewidth=44)
    if r.random() < 0.15: st["cover"] = True
    if r.random() < 0.3: st["letter"] = True
    return st


def roff(name, macros):
    """toroff.py settings for an ms or me document."""
    r = rng(name, macros)
    size = r.choice([9, 10, 10, 11, 12])
    return dict(family=r.choice(["T", "P", "N", "BM", "H"]), size=size, lead=round(size * r.uniform(1.2, 1.35), 1))
