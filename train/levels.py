#!/usr/bin/env python3
"""A learned level model beside the rule levels: python3 train/levels.py COMMAND ...

    levels.py cv [--build BUILD] [-j N] [--list TSV ...] [--folds K]
    levels.py train [--build BUILD] [-j N] [--list TSV ...] [--out MODEL.json]
    levels.py relevel MODEL.json NDC.json FORMATTING.json [--margin X]

For every document of the training lists the service recognises it offline (`ai-service
recognize`: the ndc and the levels the rule steps give), and each heading it finds that an
outline item matches (matcher.py) becomes one row: the author's level as the label, and as
features the rule level, the heading's style against the body and against the document's
other heading styles, its numbering depth, where it sits, and the same of the headings before
and after it. XGBoost (multi-class, fixed seed) learns the author's level less the rule level
(-2 .. +2), so that the rules' level stays where the model is not sure. `cv` judges by folds
of documents (no document in both), `train` writes the model, and `relevel` rewrites a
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
NUMBERING = re.compile(r"^\s*(?:[A-Z]|\d+)((?:\.\d+)*)\.?(?=\s|$)")


def cache_folder(doc):
    key = hashlib.sha1(doc.installed_path.encode()).hexdigest()[:10]
    return os.path.join(CACHE, doc.name + "-" + key)


def file_digest(path):
    with open(path, "rb") as f:
        return hashlib.sha1(f.read()).hexdigest()


# ---------------------------------------------------------------- headings of one document

def read_recognition(ndc_path, formatting_path):
    """(headings, body size, pages): headings in reading order with their rule level."""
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
        headings.append({"id": block["id"], "page": page, "level": levels[block["id"]],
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
    ndc, formatting = os.path.join(folder, "ndc.json"), os.path.join(folder, "formatting.json")
    try:
        return doc, heading_training.run_cached(
            doc, folder, stamp, [ndc, formatting],
            lambda pdf: [service, "recognize", pdf, "--ndc", ndc, "--formatting", formatting, "--threads", "1"])
    except (subprocess.TimeoutExpired, OSError) as error:
        # A list that is being rebuilt may name a file that is gone for a moment.
        return doc, str(error)


def load_corpus(args):
    service = os.path.join(args.build, "bin", "ai-service")
    docs = []
    for path in [DEFAULT_LIST] + args.list:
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
        headings, body, pages = read_recognition(os.path.join(folder, "ndc.json"),
                                                 os.path.join(folder, "formatting.json"))
        with open(os.path.join(folder, "outline.json"), encoding="utf-8") as f:
            outline = json.load(f)
        if not headings:
            continue
        author, coverage = labels(headings, outline)
        if coverage < MIN_COVERAGE:
            continue
        rows = features(headings, body, pages)
        kept = [(r, a) for r, a in zip(rows, author) if a is not None]
        if kept:
            data.append((doc.name, kept))
    heading_training.log(f"{len(data)} documents, {sum(len(k) for _n, k in data)} matched headings")
    return data


def delta_class(rule, author):
    delta = max(DELTAS[0], min(DELTAS[-1], min(author, MAX_LEVEL) - rule))
    return DELTAS.index(delta)


def matrix(data):
    import numpy
    rows, classes, weights = [], [], []
    for _name, kept in data:
        weight = min(1.0, 400.0 / len(kept))  # no single long manual outweighs the rest
        for row, author in kept:
            rows.append(row)
            classes.append(delta_class(int(row[0]), author))
            weights.append(weight)
    return numpy.array(rows, dtype=numpy.float32), numpy.array(classes), numpy.array(weights, dtype=numpy.float32)


def fit(data, args):
    import xgboost
    x, y, w = matrix(data)
    params = {"objective": "multi:softprob", "num_class": len(DELTAS), "max_depth": args.depth,
              "eta": args.eta, "seed": SEED, "nthread": max(1, args.j), "tree_method": "hist"}
    return xgboost.train(params, xgboost.DMatrix(x, label=y, weight=w), num_boost_round=args.rounds)


def predict_levels(booster, rows, margin):
    """Levels from the model: the rule level moved by the likeliest delta where the model
    prefers it to the rule's by more than margin."""
    import numpy
    import xgboost
    if not rows:
        return []
    probabilities = booster.predict(xgboost.DMatrix(numpy.array(rows, dtype=numpy.float32)))
    keep = DELTAS.index(0)
    out = []
    for row, p in zip(rows, probabilities):
        best = int(numpy.argmax(p))
        level = int(row[0])
        if best != keep and p[best] - p[keep] > margin:
            level += DELTAS[best]
        out.append(max(1, min(MAX_LEVEL, level)))
    return out


def nest(levels):
    """No level deeper than one below the one before it."""
    out = []
    for level in levels:
        out.append(min(level, (out[-1] + 1) if out else 1))
    return out


def cross_validate(data, args):
    folds = args.folds
    agree_rule = agree_model = total = 0
    for fold in range(folds):
        test = [d for d in data if int(hashlib.sha1(d[0].encode()).hexdigest(), 16) % folds == fold]
        train = [d for d in data if int(hashlib.sha1(d[0].encode()).hexdigest(), 16) % folds != fold]
        booster = fit(train, args)
        f_rule = f_model = f_total = 0
        for _name, kept in test:
            rows = [r for r, _a in kept]
            predicted = predict_levels(booster, rows, args.margin)
            for (row, author), level in zip(kept, predicted):
                f_rule += int(row[0]) == author
                f_model += level == author
                f_total += 1
        heading_training.log(f"fold {fold}: {len(test)} documents, {f_total} headings: rule levels {f_rule / f_total:.4f}, "
            f"learned {f_model / f_total:.4f}")
        agree_rule += f_rule
        agree_model += f_model
        total += f_total
    print(f"cv: {total} headings: rule levels {agree_rule / total:.4f}, learned {agree_model / total:.4f}")
    return 0


def relevel(args):
    import xgboost
    booster = xgboost.Booster()
    booster.load_model(args.model)
    headings, body, pages = read_recognition(args.ndc, args.formatting)
    levels = nest(predict_levels(booster, features(headings, body, pages), args.margin))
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
    p = sub.add_parser("relevel")
    p.add_argument("model")
    p.add_argument("ndc")
    p.add_argument("formatting")
    p.add_argument("--margin", type=float, default=0.0)
    args = parser.parse_args(argv)
    if args.command == "relevel":
        return relevel(args)
    data = load_corpus(args)
    if args.command == "cv":
        return cross_validate(data, args)
    booster = fit(data, args)
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    booster.save_model(args.out)
    heading_training.log(f"wrote {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
