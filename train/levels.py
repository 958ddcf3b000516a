#!/usr/bin/env python3
"""A learned level model beside the rule levels: python3 train/levels.py COMMAND ...

    levels.py cv [--build BUILD] [-j N] [--list TSV ...] [--folds K]
    levels.py train [--build BUILD] [-j N] [--list TSV ...] [--out MODEL.json]
    levels.py judge MODEL.json --list TSV [--list TSV ...] [--margins X,Y,...] [--alone] [--tags-decide]
    levels.py relevel MODEL.json NDC.json FORMATTING.json FEATURES.tsv [--margin X] [--alone] [--tags-decide]

For every document of the training lists the service recognises it offline (`ai-service
recognize`: the ndc and the levels the rule steps give; `ai-service features`: its features
of every block), and each heading it finds that an outline item matches (matcher.py) becomes
one row: the author's level as the label, and as features the rule level, the heading's style
against the body and against the document's other heading styles, its numbering depth, tag
and contents levels, where it sits, and the same of the headings before and after it.
XGBoost (multi-class, fixed seed) learns the author's level less the rule level (-2 .. +2),
so that the rules' level stays where the model is not sure (or, with --alone, the level
itself). `cv` judges by folds of documents (no document in both), `train` writes the model,
`judge` compares it with the rules on lists never trained on, and `relevel` rewrites a
formatting file's levels from it, for the quality harness (tools/learned-levels.sh).
"""

import argparse
import concurrent.futures
import hashlib
import json
import math
import os
import re
import subprocess
import sys
from collections import Counter

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
QUALITY = os.path.join(REPO, "bench", "quality")
sys.path.insert(0, QUALITY)
sys.path.insert(0, HERE)

import sitepath  # noqa: E402,F401
import corpus  # noqa: E402
import matcher  # noqa: E402
import train as heading_training  # noqa: E402

DEFAULT_LIST = os.path.join(os.path.dirname(REPO), "shared", "corpus", "train.tsv")
CACHE = os.path.join(HERE, "cache", "levels")
MODEL = os.path.join(HERE, "cache", "level-model.json")
SEED = 7
MAX_LEVEL = 5
DELTAS = (-2, -1, 0, 1, 2)  # classes: the author's level less the rule level
MIN_COVERAGE = 0.5
# The service's own features of a heading's block (`ai-service features`) that the model sees.
BLOCK_FEATURES = ("tagged_level", "doc_tagged", "toc_level", "toc_matched", "toc_page", "numbering_depth",
                  "italic_share", "monospace_share", "sans_share", "gap_above", "gap_below", "indent",
                  "centre_offset", "style_pages_share", "style_numbered_share", "color_distance", "lines")
NEIGHBOUR_FEATURES = ("tagged_level", "toc_level", "italic_share", "gap_above")
FIRST_BLOCK_COLUMN = 37  # of BLOCK_FEATURES in a row of features()
TAGGED_DOCUMENT_COLUMN = FIRST_BLOCK_COLUMN + BLOCK_FEATURES.index("doc_tagged")
# The columns of features() that carry the rule steps' levels: left out of a model that
# learns levels alone (--alone), which predicts the level itself rather than a change to it.
RULE_COLUMNS = {0, 9, 10, 20, 21, 22, 23, 24, 25, 26, 27, 31, 32, 36}
# The columns that tell one document from another rather than one heading from another (its
# length, the share of its headings at each rule level, where in it a heading stands): trees
# that see them learn documents by heart, and move all the levels of an unseen long manual.
DOCUMENT_COLUMNS = {16, 17, 18, 19, 20, 21, 22, 23, 24, 25}
NUMBERING = re.compile(r"^\s*(?:[A-Z]|\d+)((?:\.\d+)*)\.?(?=\s|$)")


def cache_folder(doc):
    key = hashlib.sha1(doc.installed_path.encode()).hexdigest()[:10]
    return os.path.join(CACHE, doc.name + "-" + key)


def file_digest(path):
    with open(path, "rb") as f:
        return hashlib.sha1(f.read()).hexdigest()


# ---------------------------------------------------------------- headings of one document

def read_block_features(path):
    """The BLOCK_FEATURES of every block of a features file, in the ndc's order of blocks."""
    with open(path, encoding="utf-8", errors="replace") as f:
        header = f.readline().rstrip("\n").split("\t")
        columns = [header.index(name) for name in BLOCK_FEATURES]
        out = []
        for line in f:
            fields = line.rstrip("\n").split("\t")
            out.append([float(fields[c]) if len(fields) == len(header) else 0.0 for c in columns])
    return out


def read_recognition(ndc_path, formatting_path, features_path):
    """(headings, body size, pages): headings in reading order with their rule level and
    their blocks' features."""
    block_features = read_block_features(features_path)
    with open(ndc_path, encoding="utf-8") as f:
        ndc = json.load(f)
    with open(formatting_path, encoding="utf-8") as f:
        formatting = json.load(f)
    levels = {}
    for entry in formatting:
        match = re.match(r"catalog_h(\d)$", entry.get("tag_code", ""))
        if match:
            for block_id in entry.get("ids", []):
                levels[str(block_id)] = int(match.group(1))
    pages = ndc["doc"]["prop"]["page_props"]
    sizes = Counter()
    headings = []
    for block in ndc["doc"]["tree"]["blocks"]:
        runs = block.get("runs") or []
        for run in runs:
            sizes[round(float(run.get("font_size", 0)) * 2) / 2] += len(run.get("text", ""))
        if block["id"] not in levels or not runs:
            continue
        chars = sum(len(r.get("text", "")) for r in runs) or 1
        size = sum(float(r.get("font_size", 0)) * len(r.get("text", "")) for r in runs) / chars
        bold = sum(len(r.get("text", "")) for r in runs if r.get("bold")) / chars
        page = block.get("page_index", 0)
        width = pages[page]["size"]["width"] if page < len(pages) else 12240
        box = block["bounding_box"]
        index = int(block["id"]) - 1
        own = block_features[index] if 0 <= index < len(block_features) else [0.0] * len(BLOCK_FEATURES)
        headings.append({"id": block["id"], "page": page, "level": levels[block["id"]], "features": own,
                         "title": "".join(r.get("text", "") for r in runs), "size": size, "bold": bold,
                         "x0": box["x1"] / width, "x1": box["x2"] / width})
    body = sizes.most_common(1)[0][0] if sizes else 10.0
    return headings, max(body, 1.0), len(pages)


def numbering_depth(title):
    match = NUMBERING.match(title)
    return 0 if not match else 1 + match.group(1).count(".")


def features(headings, body, pages):
    """One row of numbers per heading."""
    def style(h):
        return (round(h["size"] / body * 20), h["bold"] >= 0.5)

    styles = Counter(style(h) for h in headings)
    ranked = sorted(styles, key=lambda s: (-s[0], not s[1]))
    rank = {s: i for i, s in enumerate(ranked)}
    at_level = Counter(h["level"] for h in headings)
    count = max(1, len(headings))
    rule_levels_of_style = {}
    for h in headings:
        rule_levels_of_style.setdefault(style(h), Counter())[h["level"]] += 1
    first_index = {}
    for i, h in enumerate(headings):
        first_index.setdefault(style(h), i)
    rows = []
    for i, h in enumerate(headings):
        s = style(h)
        prev = headings[i - 1] if i > 0 else None
        nxt = headings[i + 1] if i + 1 < len(headings) else None
        row = [
            h["level"], h["size"] / body, h["bold"], numbering_depth(h["title"]),
            rank[s], len(ranked), styles[s] / count, math.log1p(styles[s]),
            first_index[s] / count, len(rule_levels_of_style[s]),
            rule_levels_of_style[s].most_common(1)[0][0],
            len(h["title"]), sum(c.isupper() for c in h["title"]) / max(1, len(h["title"])),
            h["x0"], h["x1"], (h["x0"] + h["x1"]) / 2, h["page"] / max(1, pages), i / count,
            math.log1p(len(headings)), math.log1p(pages),
        ]
        row += [at_level[k] / count for k in range(1, MAX_LEVEL + 1)]
        row += [at_level[1], min(at_level) if at_level else 0]
        for other in (prev, nxt):
            if other is None:
                row += [0, 0, 0, 0, 0]
            else:
                row += [other["level"], other["size"] / body, other["bold"], numbering_depth(other["title"]),
                        h["level"] - other["level"]]
        row += h["features"]
        for other in (prev, nxt):
            row += [other["features"][BLOCK_FEATURES.index(n)] if other else 0.0 for n in NEIGHBOUR_FEATURES]
        rows.append(row)
    return rows


def labels(headings, outline):
    """The author's level of each heading an outline item matches, None for the others."""
    written = [{"title": h["title"], "page": h["page"], "level": h["level"], "x": None, "y": None}
               for h in headings]
    items = [i for i in outline if i.get("page") is not None and i.get("title", "").strip()]
    pairs = matcher.match(items, written)
    out = [None] * len(headings)
    for i, j in enumerate(pairs):
        if j is not None:
            out[j] = items[i]["level"]
    found = sum(1 for j in pairs if j is not None)
    return out, found / max(1, len(items))


# ---------------------------------------------------------------- corpus

def extract(doc, service, service_digest):
    """(doc, None) once the document's recognition is cached, or (doc, the reason it is not)."""
    folder = cache_folder(doc)
    stamp = {"file": heading_training.file_stamp(doc.installed_path), "service": service_digest}
    ndc, formatting, block_features = (os.path.join(folder, n) for n in ("ndc.json", "formatting.json", "features.tsv"))
    try:
        return doc, heading_training.run_cached(
            doc, folder, stamp, [ndc, formatting, block_features],
            lambda pdf: [[service, "recognize", pdf, "--ndc", ndc, "--formatting", formatting, "--threads", "1"],
                         [service, "features", pdf, "--out", block_features, "--threads", "1"]])
    except (subprocess.TimeoutExpired, OSError) as error:
        # A list that is being rebuilt may name a file that is gone for a moment.
        return doc, str(error)


def load_corpus(args, lists, min_coverage=MIN_COVERAGE):
    """(name, feature rows, author levels) of each document whose outline matches at least
    min_coverage of its items to the headings found, an author level None where none does."""
    service = os.path.join(args.build, "bin", "ai-service")
    docs = []
    for path in lists:
        docs += corpus.read_list(path)
    docs = [d for d in docs if os.path.exists(d.installed_path)]
    digest = file_digest(service)
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.j)) as pool:
        futures = [pool.submit(extract, d, service, digest) for d in docs]
        for n, future in enumerate(concurrent.futures.as_completed(futures), 1):
            doc, problem = future.result()
            if problem:
                docs = [d for d in docs if d is not doc]
                heading_training.log(f"  left out {doc.name}: {problem}")
            if n % 100 == 0:
                heading_training.log(f"  {n}/{len(futures)} recognised")
    data = []
    for doc in sorted(docs, key=lambda d: d.name):
        folder = cache_folder(doc)
        headings, body, pages = read_recognition(*(os.path.join(folder, n) for n in
                                                   ("ndc.json", "formatting.json", "features.tsv")))
        with open(os.path.join(folder, "outline.json"), encoding="utf-8") as f:
            outline = json.load(f)
        if not headings:
            continue
        author, coverage = labels(headings, outline)
        if coverage < min_coverage or not any(a is not None for a in author):
            continue
        data.append((doc.name, features(headings, body, pages), author))
    matched = sum(sum(a is not None for a in author) for _n, _r, author in data)
    heading_training.log(f"{len(data)} documents, {matched} matched headings")
    return data


def target_class(rule, author, alone):
    if alone:
        return min(author, MAX_LEVEL) - 1
    delta = max(DELTAS[0], min(DELTAS[-1], min(author, MAX_LEVEL) - rule))
    return DELTAS.index(delta)


def model_rows(rows, alone):
    import numpy
    left_out = DOCUMENT_COLUMNS | (RULE_COLUMNS if alone else set())
    return numpy.array([[v for c, v in enumerate(r) if c not in left_out] for r in rows], dtype=numpy.float32)


def matrix(data, alone):
    import numpy
    rows, classes, weights = [], [], []
    for _name, doc_rows, doc_author in data:
        kept = [(r, a) for r, a in zip(doc_rows, doc_author) if a is not None]
        weight = min(1.0, 400.0 / len(kept))  # no single long manual outweighs the rest
        for row, author in kept:
            rows.append(row)
            classes.append(target_class(int(row[0]), author, alone))
            weights.append(weight)
    return model_rows(rows, alone), numpy.array(classes), numpy.array(weights, dtype=numpy.float32)


def fit(data, args):
    import xgboost
    x, y, w = matrix(data, args.alone)
    classes = MAX_LEVEL if args.alone else len(DELTAS)
    params = {"objective": "multi:softprob", "num_class": classes, "max_depth": args.depth,
              "eta": args.eta, "seed": SEED, "nthread": max(1, args.j), "tree_method": "hist"}
    return xgboost.train(params, xgboost.DMatrix(x, label=y, weight=w), num_boost_round=args.rounds)


def predict_levels(booster, rows, margin, alone=False, tags_decide=False):
    """Levels from the model: the rule level moved by the likeliest delta where the model
    prefers it to the rule's by more than margin; with alone, the likeliest level. With
    tags_decide a tagged document keeps the levels its tags gave."""
    import numpy
    import xgboost
    if not rows:
        return []
    probabilities = booster.predict(xgboost.DMatrix(model_rows(rows, alone)))
    if alone:
        return [int(numpy.argmax(p)) + 1 for p in probabilities]
    keep = DELTAS.index(0)
    out = []
    for row, p in zip(rows, probabilities):
        best = int(numpy.argmax(p))
        level = int(row[0])
        tagged = tags_decide and row[TAGGED_DOCUMENT_COLUMN] > 0.5
        if best != keep and p[best] - p[keep] > margin and not tagged:
            level += DELTAS[best]
        out.append(max(1, min(MAX_LEVEL, level)))
    return out


def nest(levels):
    """No level deeper than one below the one before it."""
    out = []
    for level in levels:
        out.append(min(level, (out[-1] + 1) if out else 1))
    return out


def agreement(booster, data, margins, alone, tags_decide=False):
    """(matched headings, at the author's level by rule, by the model at each margin)."""
    total = by_rule = 0
    by_model = [0] * len(margins)
    for _name, rows, author in data:
        matched = [i for i, a in enumerate(author) if a is not None]
        total += len(matched)
        by_rule += sum(int(rows[i][0]) == author[i] for i in matched)
        for m, margin in enumerate(margins):
            levels = nest(predict_levels(booster, rows, margin, alone, tags_decide))
            by_model[m] += sum(levels[i] == author[i] for i in matched)
    return total, by_rule, by_model


def fold_of(name, folds):
    return int(hashlib.sha1(name.encode()).hexdigest(), 16) % folds


def cross_validate(data, args):
    total = by_rule = by_model = 0
    for fold in range(args.folds):
        test = [d for d in data if fold_of(d[0], args.folds) == fold]
        booster = fit([d for d in data if fold_of(d[0], args.folds) != fold], args)
        f_total, f_rule, f_model = agreement(booster, test, [args.margin], args.alone, args.tags_decide)
        heading_training.log(f"fold {fold}: {len(test)} documents, {f_total} headings: rule levels "
                             f"{f_rule / f_total:.4f}, learned {f_model[0] / f_total:.4f}")
        total, by_rule, by_model = total + f_total, by_rule + f_rule, by_model + f_model[0]
    print(f"cv: {total} headings: rule levels {by_rule / total:.4f}, learned {by_model / total:.4f}")
    return 0


def judge(args):
    """Rule and learned levels on lists that are never trained on, at several margins."""
    import xgboost
    booster = xgboost.Booster()
    booster.load_model(args.model)
    data = load_corpus(args, args.list, min_coverage=0.0)
    margins = [float(m) for m in args.margins.split(",")]
    total, by_rule, by_model = agreement(booster, data, margins, args.alone, args.tags_decide)
    print(f"judge: {len(data)} documents, {total} matched headings: rule levels {by_rule / total:.4f}, "
          + ", ".join(f"learned at margin {m} {n / total:.4f}" for m, n in zip(margins, by_model)))
    return 0


def relevel(args):
    import xgboost
    booster = xgboost.Booster()
    booster.load_model(args.model)
    headings, body, pages = read_recognition(args.ndc, args.formatting, args.features)
    levels = nest(predict_levels(booster, features(headings, body, pages), args.margin, args.alone,
                                 args.tags_decide))
    ids = {}
    for h, level in zip(headings, levels):
        ids.setdefault(level, []).append(h["id"])
    formatting = [{"tag_code": f"catalog_h{level}", "ids": ids[level]} for level in sorted(ids)]
    with open(args.formatting, "w", encoding="utf-8") as f:
        json.dump(formatting, f)
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    for name in ("cv", "train"):
        p = sub.add_parser(name)
        p.add_argument("--build", default=os.path.join(REPO, "build"))
        p.add_argument("-j", type=int, default=4)
        p.add_argument("--list", action="append", default=[])
        p.add_argument("--rounds", type=int, default=200)
        p.add_argument("--depth", type=int, default=5)
        p.add_argument("--eta", type=float, default=0.1)
        p.add_argument("--margin", type=float, default=0.0)
        p.add_argument("--folds", type=int, default=5)
        p.add_argument("--out", default=MODEL)
        p.add_argument("--alone", action="store_true", help="levels learned without the rule levels")
        p.add_argument("--tags-decide", action="store_true", help="tagged documents keep their tags' levels")
    p = sub.add_parser("judge")
    p.add_argument("model")
    p.add_argument("--build", default=os.path.join(REPO, "build"))
    p.add_argument("-j", type=int, default=4)
    p.add_argument("--list", action="append", default=[], required=True)
    p.add_argument("--margins", default="0")
    p.add_argument("--alone", action="store_true")
    p.add_argument("--tags-decide", action="store_true")
    p = sub.add_parser("relevel")
    p.add_argument("model")
    p.add_argument("ndc")
    p.add_argument("formatting")
    p.add_argument("features")
    p.add_argument("--margin", type=float, default=0.0)
    p.add_argument("--alone", action="store_true")
    p.add_argument("--tags-decide", action="store_true")
    args = parser.parse_args(argv)
    if args.command == "relevel":
        return relevel(args)
    if args.command == "judge":
        return judge(args)
    data = load_corpus(args, [DEFAULT_LIST] + args.list)
    if args.command == "cv":
        return cross_validate(data, args)
    booster = fit(data, args)
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    booster.save_model(args.out)
    heading_training.log(f"wrote {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
