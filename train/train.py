#!/usr/bin/env python3
"""Trains the heading model: python3 train/train.py [--build BUILD] [-j N] [--list TSV ...]

For every document of the training lists (default: ../shared/corpus/train.tsv, plus each
--list given) it extracts the service's own features of every text block
(`ai-service features`), reads the PDF's outline (outline.py) and labels the blocks by
matching the outline's titles to them (matcher.py: similar title on the item's page or the
next). Features and outlines are cached in train/cache/ (by file size, time and feature
names), so a second run only labels and trains. The rows go to train/cache/rows.tsv and
`heading-trainer` turns them into the model, with a fixed seed.

Labels are weak: an outlined heading is a positive; a block the outline leaves out is a
negative, except that a block which looks like the outline's headings (set in a style that
outlined headings of the same document use, short and not a sentence) may be a heading the
author did not list (outlines often stop a level or two above the document's smallest
headings), so it weighs only NEAR_MISS_WEIGHT. Documents whose outline matches under half of
its items to printed lines are left out: their outline does not describe their text.
Running heads and feet are left out (the service never takes them for headings), and a
large document's rows are scaled down so that no single manual outweighs the rest.
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
QUALITY = os.path.join(REPO, "bench", "quality")
sys.path.insert(0, QUALITY)

import sitepath  # noqa: E402,F401
import corpus  # noqa: E402
import matcher  # noqa: E402

DEFAULT_LIST = os.path.join(os.path.dirname(REPO), "shared", "corpus", "train.tsv")
CACHE = os.path.join(HERE, "cache")
MODEL = os.path.join(REPO, "service", "model", "heading-model.json")
NEAR_MISS_WEIGHT = 0.25
MIN_COVERAGE = 0.5
ROWS_PER_DOCUMENT = 4000  # rows beyond this weigh less, so the document's total stays the same
META_COLUMNS = 6  # page, left, top, right, bottom, text
SEED = 7
TIMEOUT = 20 * 60


def log(message):
    print(message, file=sys.stderr, flush=True)


def cache_folder(doc):
    key = hashlib.sha1(doc.installed_path.encode()).hexdigest()[:10]
    return os.path.join(CACHE, "docs", doc.name + "-" + key)


# The service's sources that decide what the features of a document are: a change to any of
# them makes the cached features stale.
SERVING_ONLY = {"ndcwriter", "ndclayout", "jsonwriter", "headingclassifier"}


def sources_digest():
    digest = hashlib.sha1()
    folder = os.path.join(REPO, "service", "recognition")
    for name in sorted(os.listdir(folder)):
        stem, ext = os.path.splitext(name)
        if ext in (".h", ".cpp") and stem not in SERVING_ONLY:
            with open(os.path.join(folder, name), "rb") as f:
                digest.update(name.encode() + b"\0" + f.read())
    return digest.hexdigest()


def file_stamp(path):
    st = os.stat(path)
    return f"{st.st_size}:{int(st.st_mtime)}"


def extract(doc, service, names, sources):
    """(doc, None), or (doc, the reason it is left out)."""
    try:
        return extract_cached(doc, service, names, sources)
    except (subprocess.TimeoutExpired, OSError) as error:
        # A list that is being rebuilt may name a file that is gone for a moment.
        return doc, str(error)


def extract_cached(doc, service, names, sources):
    """Features and outline of one document, from the cache where it is current."""
    folder = cache_folder(doc)
    stamp = {"file": file_stamp(doc.installed_path), "features": names, "sources": sources}
    features = os.path.join(folder, "features.tsv")
    return doc, run_cached(doc, folder, stamp, [features],
                           lambda pdf: [[service, "features", pdf, "--out", features, "--threads", "1"]])


def run_cached(doc, folder, stamp, outputs, command):
    """Reads the document's outline into FOLDER/outline.json and runs the commands of
    command(pdf), which write outputs, unless the stamp FOLDER/stamp.json says both are current. None, or the
    reason the document is left out."""
    os.makedirs(folder, exist_ok=True)
    stamp_path = os.path.join(folder, "stamp.json")
    outline_path = os.path.join(folder, "outline.json")
    try:
        with open(stamp_path, encoding="utf-8") as f:
            if json.load(f) == stamp and all(os.path.exists(p) for p in outputs + [outline_path]):
                return None
    except (OSError, ValueError):
        pass
    pdf = corpus.unpack(doc, folder)
    import outline as outline_module  # pikepdf, only where a document is read
    try:
        items, _pages = outline_module.read_outline_file(pdf)
    except Exception as error:  # an unreadable outline: the document is left out
        return f"outline: {error}"
    for args in command(pdf):
        proc = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=TIMEOUT)
        if proc.returncode != 0:
            break
    if pdf != doc.installed_path:
        os.remove(pdf)
    if proc.returncode != 0:
        return args[1] + ": " + proc.stderr.strip()[-200:]
    with open(outline_path, "w", encoding="utf-8") as f:
        json.dump(items, f)
    with open(stamp_path, "w", encoding="utf-8") as f:
        json.dump(stamp, f)
    return None


def read_features(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        header = f.readline().rstrip("\n").split("\t")
        rows = [line.rstrip("\n").split("\t") for line in f]
    return header, [r for r in rows if len(r) == len(header)]


def label_document(doc, names):
    """(rows, coverage): each row (label, weight, feature strings); None when left out."""
    folder = cache_folder(doc)
    header, rows = read_features(os.path.join(folder, "features.tsv"))
    with open(os.path.join(folder, "outline.json"), encoding="utf-8") as f:
        items = [i for i in json.load(f) if i.get("page") is not None and i.get("title", "").strip()]
    if header[META_COLUMNS:] != names or not items or not rows:
        return None, 0.0
    blocks = [{"title": r[5], "page": int(r[0]), "level": 0, "x": None, "y": None} for r in rows]
    pairs = matcher.match(items, blocks)
    positives = {j for j in pairs if j is not None}
    coverage = len(positives) / len(items)
    if coverage < MIN_COVERAGE:
        return None, coverage
    column = {name: META_COLUMNS + i for i, name in enumerate(names)}

    def style(r):
        return (round(float(r[column["rel_size"]]) * 20), r[column["bold"]])

    heading_styles = {style(rows[j]) for j in positives}
    out = []
    for j, r in enumerate(rows):
        if r[column["running"]] == "1":
            continue
        if j in positives:
            out.append((1, 1.0, r[META_COLUMNS:]))
            continue
        near = (style(r) in heading_styles and r[column["sentence_like"]] == "0"
                and float(r[column["chars"]]) <= 120 and float(r[column["lines"]]) <= 3)
        out.append((0, NEAR_MISS_WEIGHT if near else 1.0, r[META_COLUMNS:]))
    scale = min(1.0, ROWS_PER_DOCUMENT / max(1, len(out)))
    return [(label, weight * scale, values) for label, weight, values in out], coverage


def feature_names(service):
    """The service's feature names, read from the header of a tiny document's features."""
    probe = os.path.join(CACHE, "probe.tsv")
    os.makedirs(CACHE, exist_ok=True)
    sample = os.path.join(CACHE, "probe.pdf")
    if not os.path.exists(sample):
        # The smallest valid PDF with one empty page.
        body = [b"%PDF-1.4\n"]
        objects = [b"<< /Type /Catalog /Pages 2 0 R >>",
                   b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                   b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"]
        offsets = []
        for n, obj in enumerate(objects, 1):
            offsets.append(sum(len(b) for b in body))
            body.append(b"%d 0 obj\n" % n + obj + b"\nendobj\n")
        xref = sum(len(b) for b in body)
        body.append(b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1))
        body += [b"%010d 00000 n \n" % o for o in offsets]
        body.append(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref))
        with open(sample, "wb") as f:
            f.write(b"".join(body))
    subprocess.run([service, "features", sample, "--out", probe], check=True)
    with open(probe, encoding="utf-8") as f:
        return f.readline().rstrip("\n").split("\t")[META_COLUMNS:]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(REPO, "build"), help="build folder (default build/)")
    parser.add_argument("-j", type=int, default=4, help="documents extracted at once (default 4)")
    parser.add_argument("--list", action="append", default=[], help="another training list (same columns)")
    parser.add_argument("--out", default=MODEL, help="model file (default service/model/heading-model.json)")
    parser.add_argument("--rows-only", action="store_true", help="write rows.tsv, do not train")
    parser.add_argument("--cv", type=int, default=0, metavar="K",
                        help="judge the settings by K-fold cross-validation over documents instead of "
                             "writing the model: each fold's documents are left out of its training")
    parser.add_argument("--rounds", type=int, default=300)
    parser.add_argument("--depth", type=int, default=6)
    parser.add_argument("--eta", type=float, default=0.1)
    parser.add_argument("--threshold", type=float, default=0.5,
                        help="probability from which a block is a heading (default 0.5)")
    parser.add_argument("--candidate-threshold", type=float, default=0.05,
                        help="the same for a block the rule step takes for a candidate (default 0.05)")
    args = parser.parse_args(argv)

    service = os.path.join(args.build, "bin", "ai-service")
    trainer = os.path.join(args.build, "bin", "heading-trainer")
    docs = []
    for path in [DEFAULT_LIST] + args.list:
        docs += corpus.read_list(path)
    missing = [d for d in docs if not os.path.exists(d.installed_path)]
    if missing:
        failed = corpus.install_packages(missing, log)
        docs = [d for d in docs if d.package not in failed and os.path.exists(d.installed_path)]
    names = feature_names(service)
    log(f"{len(docs)} documents, {len(names)} features")

    problems = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.j)) as pool:
        sources = sources_digest()
        futures = [pool.submit(extract, d, service, names, sources) for d in docs]
        for n, future in enumerate(concurrent.futures.as_completed(futures), 1):
            doc, problem = future.result()
            if problem:
                problems += 1
                docs = [d for d in docs if d is not doc]
                log(f"  left out {doc.name}: {problem}")
            if n % 50 == 0:
                log(f"  {n}/{len(futures)} extracted")

    rows_path = os.path.join(CACHE, "rows.tsv")
    used = positives = rows = 0
    with open(rows_path, "w", encoding="utf-8") as out:
        out.write("\t".join(["document", "label", "weight"] + names) + "\n")
        for doc in sorted(docs, key=lambda d: d.name):
            labelled, coverage = label_document(doc, names)
            if labelled is None:
                log(f"  left out {doc.name}: outline matches {coverage:.0%} of its items")
                continue
            used += 1
            for label, weight, values in labelled:
                out.write(f"{doc.name}\t{label}\t{weight:.4g}\t" + "\t".join(values) + "\n")
                positives += label
                rows += 1
    log(f"{used} documents labelled: {rows} rows, {positives} headings ({problems} not extracted)")
    if args.rows_only:
        return 0
    settings = ["--seed", str(SEED), "--threads", str(max(1, args.j)),
                "--rounds", str(args.rounds), "--depth", str(args.depth), "--eta", str(args.eta),
                "--threshold", str(args.threshold), "--candidate-threshold", str(args.candidate_threshold)]
    if args.cv:
        return cross_validate(trainer, rows_path, args.cv, settings)
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    return subprocess.run([trainer, rows_path, "--out", args.out] + settings).returncode


def fold_of(document, folds):
    """A document's fold, from its name alone: the same on every run and machine."""
    return int(hashlib.sha1(document.encode("utf-8")).hexdigest(), 16) % folds


def split_rows(rows_path, folds, fold, train_path, test_path):
    """Writes the rows of the fold's documents to test_path and all others to train_path."""
    with open(rows_path, encoding="utf-8") as rows, open(train_path, "w", encoding="utf-8") as train, \
            open(test_path, "w", encoding="utf-8") as test:
        header = rows.readline()
        train.write(header)
        test.write(header)
        for line in rows:
            document = line.split("\t", 1)[0]
            (test if fold_of(document, folds) == fold else train).write(line)


def parse_test_line(output):
    """The figures of heading-trainer's "test: ..." line, as a dict of numbers."""
    for line in output.splitlines():
        if line.startswith("test: "):
            words = line[len("test: "):].split()
            return {words[i]: float(words[i + 1]) for i in range(0, len(words) - 1, 2)}
    return None


def cross_validate(trainer, rows_path, folds, settings):
    """Trains on all folds but one and judges on that one, for each fold; prints the figures."""
    if folds < 2:
        log("--cv needs at least 2 folds")
        return 2
    train_path = os.path.join(CACHE, "cv-train.tsv")
    test_path = os.path.join(CACHE, "cv-test.tsv")
    model_path = os.path.join(CACHE, "cv-model.json")
    totals = {"headings": 0, "predicted": 0, "correct": 0}
    try:
        for fold in range(folds):
            split_rows(rows_path, folds, fold, train_path, test_path)
            done = subprocess.run([trainer, train_path, "--out", model_path, "--test", test_path] + settings,
                                  stdout=subprocess.PIPE, text=True)
            figures = parse_test_line(done.stdout) if done.returncode == 0 else None
            if figures is None:
                log(f"fold {fold + 1}: heading-trainer failed")
                return 1
            for key in totals:
                totals[key] += int(figures[key])
            log(f"fold {fold + 1}/{folds}: {int(figures['rows'])} rows, {int(figures['headings'])} headings, "
                f"precision {figures['precision']:.3f} recall {figures['recall']:.3f} f1 {figures['f1']:.3f}")
    finally:
        # The folds' copies of the rows are as large as the rows themselves.
        for path in (train_path, test_path, model_path):
            if os.path.exists(path):
                os.remove(path)
    precision = totals["correct"] / totals["predicted"] if totals["predicted"] else 0.0
    recall = totals["correct"] / totals["headings"] if totals["headings"] else 0.0
    f1 = 2 * precision * recall / (precision + recall) if precision + recall else 0.0
    log(f"cross-validation over {folds} folds of documents: precision {precision:.3f} recall {recall:.3f} "
        f"f1 {f1:.3f} ({totals['headings']} headings)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
