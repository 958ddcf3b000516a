#!/usr/bin/python3
"""Recognition quality on real documents: strip each corpus PDF of its outline, run a
bookmarking command on the copy and compare what it wrote with the authors' outline.

    python3 bench/quality/evaluate.py [--docs N | --only NAME ...] [-j N] [--tool CMD]

The tool is a command line with placeholders: {input} (the stripped copy), {output}
(where it must write the bookmarked PDF), {original} (the untouched PDF, for test
tools only), {name} and {folder} (the document's work folder). Figures go to
results/<name>.json and results/<name>.md beside this script.
"""

import argparse
import datetime
import json
import os
import shlex
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
DEBIAN_PYTHON = "/usr/bin/python3"
NEEDED = ["python3-pikepdf", "python3-levenshtein"]


def _ensure_modules():
    """pikepdf comes from Debian; a Python of another installation cannot see it, so the
    harness installs it when missing and runs itself under Debian's interpreter."""
    sys.path.insert(0, HERE)
    import sitepath  # noqa: F401
    try:
        import pikepdf  # noqa: F401
        return
    except ImportError:
        pass
    def debian_has():
        return os.path.exists(DEBIAN_PYTHON) and subprocess.run(
            [DEBIAN_PYTHON, "-c", "import pikepdf"], stderr=subprocess.DEVNULL).returncode == 0
    if not debian_has():
        apt = ["apt-get"] if os.geteuid() == 0 else ["sudo", "-n", "apt-get"]
        print("installing " + " ".join(NEEDED) + " ...", file=sys.stderr)
        subprocess.run(apt + ["install", "-y", "-q", "--no-install-recommends",
                              "-o", "DPkg::Lock::Timeout=900"] + NEEDED,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    if os.path.realpath(sys.executable) != os.path.realpath(DEBIAN_PYTHON) and debian_has():
        os.execv(DEBIAN_PYTHON, [DEBIAN_PYTHON, os.path.abspath(__file__)] + sys.argv[1:])
    sys.exit("evaluate.py: pikepdf is not available (apt-get install python3-pikepdf)")


if __name__ == "__main__":
    _ensure_modules()

sys.path.insert(0, HERE)
import corpus  # noqa: E402
import groups  # noqa: E402
import matcher  # noqa: E402

DEFAULT_TOOL = os.path.join(REPO, "build", "bin", "pdf-ai-bookmark") + " {input} -o {output} -q"
DEFAULT_CORPUS = os.path.join(os.path.dirname(REPO), "shared", "corpus", "dev.tsv")
OFFICE_CORPUS = os.path.join(os.path.dirname(REPO), "office-dev-corpus", "office.tsv")
DEFAULT_TIMEOUT = 15 * 60


def _log(message):
    print(message, file=sys.stderr, flush=True)


def tool_command(template, values, cwd):
    """The argument list: placeholders filled in after splitting, so paths with spaces stay
    one argument; a relative program path is taken from where the harness was started."""
    args = []
    for token in shlex.split(template):
        for key, value in values.items():
            token = token.replace("{" + key + "}", value)
        args.append(token)
    if args and "/" in args[0] and not os.path.isabs(args[0]):
        args[0] = os.path.join(cwd, args[0])
    return args


def run_tool(args, log_path, timeout, cwd):
    """Runs the tool in a session of its own so a time-out ends it with all its children."""
    with open(log_path, "wb") as log:
        started = time.monotonic()
        try:
            proc = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, cwd=cwd,
                                    stdin=subprocess.DEVNULL, start_new_session=True)
        except OSError as e:
            return "failed: " + str(e), 0.0
        try:
            code = proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
            return "timeout", time.monotonic() - started
        elapsed = time.monotonic() - started
    return ("ok" if code == 0 else f"exit {code}"), elapsed


def _last_line(path):
    """The tool's last words, which for a failure usually say why."""
    try:
        with open(path, "rb") as f:
            f.seek(max(0, os.path.getsize(path) - 4096))
            lines = [l.strip() for l in f.read().decode("utf-8", "replace").splitlines()]
    except OSError:
        return ""
    lines = [l for l in lines if l]
    return lines[-1][:300] if lines else ""


def _cached_author_outline(pdf_path, folder):
    import outline
    cache = os.path.join(folder, "author.json")
    stat = os.stat(pdf_path)
    stamp = [pdf_path, stat.st_size, stat.st_mtime]
    if os.path.exists(cache):
        try:
            with open(cache, encoding="utf-8") as f:
                data = json.load(f)
            if data.get("stamp") == stamp:
                return data["items"], data["pages"]
        except (OSError, ValueError, KeyError):
            pass
    items, pages = outline.read_outline_file(pdf_path)
    with open(cache, "w", encoding="utf-8") as f:
        json.dump({"stamp": stamp, "items": items, "pages": pages}, f, ensure_ascii=False)
    return items, pages


def evaluate_document(doc, work_root, template, timeout, cwd):
    """One document from start to end; runs in a worker process."""
    import outline
    folder = os.path.join(work_root, doc.name)
    os.makedirs(folder, exist_ok=True)
    row = {"name": doc.name, "package": doc.package, "path": doc.path, "pages": doc.pages,
           "group": groups.group_of(doc.name, [])}
    try:
        original = corpus.unpack(doc, folder)
        author_all, pages = _cached_author_outline(original, folder)
        stripped = os.path.join(folder, "input.pdf")
        # Documents of two lists may share a name, and so a work folder: the stripped copy
        # is taken again unless it was made from this very file.
        stamp_file = stripped + ".from"
        stat = os.stat(original)
        stamp = json.dumps([original, stat.st_size, stat.st_mtime])
        made_from = None
        if os.path.exists(stripped) and os.path.exists(stamp_file):
            with open(stamp_file, encoding="utf-8") as f:
                made_from = f.read()
        if made_from != stamp:
            outline.strip_outline(original, stripped + ".part.pdf")
            os.replace(stripped + ".part.pdf", stripped)
            with open(stamp_file, "w", encoding="utf-8") as f:
                f.write(stamp)
    except Exception as e:  # an unreadable corpus file is reported, not fatal for the run
        row.update(status="skipped", reason=f"{type(e).__name__}: {e}")
        return row
    row["pages"] = pages
    row["group"] = groups.group_of(doc.name, [a["title"] for a in author_all])
    author = [a for a in author_all if a["page"] is not None]
    row["author_items"] = len(author_all)
    row["author_unresolved"] = len(author_all) - len(author)

    output = os.path.join(folder, "output.pdf")
    if os.path.exists(output):
        os.remove(output)
    values = {"input": stripped, "output": output, "original": original,
              "name": doc.name, "folder": folder}
    status, seconds = run_tool(tool_command(template, values, cwd),
                               os.path.join(folder, "tool.log"), timeout, cwd)
    row["seconds"] = round(seconds, 2)
    written = []
    if status == "ok":
        if not os.path.exists(output):
            status = "no output"
        else:
            try:
                written, _ = outline.read_outline_file(output)
            except Exception as e:
                status = f"unreadable output: {type(e).__name__}"
    row["status"] = status
    if status != "ok":
        row["reason"] = _last_line(os.path.join(folder, "tool.log"))
    row["written_items"] = len(written)

    pairs = matcher.match(author, written)
    counts = matcher.counts(author, written, pairs)
    row["counts"] = counts
    row["figures"] = matcher.figures(counts)
    used = set(pairs)
    with open(os.path.join(folder, "match.json"), "w", encoding="utf-8") as f:
        json.dump({
            "missed": [a for a, j in zip(author, pairs) if j is None],
            "found": [[a, written[j]] for a, j in zip(author, pairs) if j is not None],
            "unmatched_written": [w for j, w in enumerate(written) if j not in used],
        }, f, ensure_ascii=False, indent=1)
    return row


def _mean(values):
    values = [v for v in values if v is not None]
    return sum(values) / len(values) if values else None


def overall(rows):
    evaluated = [r for r in rows if r.get("status") != "skipped"]
    total = {}
    for r in evaluated:
        matcher.add_counts(total, r["counts"])
    micro = matcher.figures(total) if evaluated else None
    macro = {}
    for name in matcher.LEVEL_SETS:
        macro[name] = {k: _mean([r["figures"][name][k] for r in evaluated])
                       for k in ("precision", "recall", "f1")}
    for k in ("level_agreement", "dest_within_30"):
        macro[k] = _mean([r["figures"][k] for r in evaluated])
    return {
        "documents": len(evaluated),
        "tool_failures": sum(1 for r in evaluated if r["status"] != "ok"),
        "seconds": round(sum(r.get("seconds", 0) for r in evaluated), 2),
        "counts": total,
        "micro": micro,
        "macro": macro,
    }


def _f(value):
    return "–" if value is None else f"{value:.3f}"


COLUMNS = ["document", "pages", "items", "written", "P 1-2", "R 1-2", "F1 1-2",
           "P 1-3", "R 1-3", "F1 1-3", "level", "dest≤30", "seconds", "status"]


def _cells(name, pages, items, written, fig, seconds, status):
    return [name, str(pages), str(items), str(written),
            _f(fig["1-2"]["precision"]), _f(fig["1-2"]["recall"]), _f(fig["1-2"]["f1"]),
            _f(fig["1-3"]["precision"]), _f(fig["1-3"]["recall"]), _f(fig["1-3"]["f1"]),
            _f(fig["level_agreement"]), _f(fig["dest_within_30"]), seconds, status]


def table_rows(rows, summary):
    out = []
    for r in rows:
        if r.get("status") == "skipped":
            out.append([r["name"], str(r.get("pages") or ""), "", "", *([""] * 8), "",
                        "skipped: " + r.get("reason", "")])
            continue
        items = str(r["author_items"] - r["author_unresolved"])
        status = r["status"]
        if r.get("reason"):
            status += ": " + r["reason"][:60]
        out.append(_cells(r["name"], r["pages"], items, r["written_items"], r["figures"],
                          f"{r['seconds']:.1f}", status))
    if summary["micro"]:
        c = summary["counts"]
        items = c.get("all", {}).get("author", 0)
        written = c.get("all", {}).get("written", 0)
        out.append(_cells("**overall (micro)**", "", items, written, summary["micro"],
                          f"{summary['seconds']:.1f}", f"{summary['tool_failures']} failed"))
        out.append(_cells("**overall (macro)**", "", "", "", summary["macro"], "", ""))
    return out


def grouped(rows):
    """The overall figures of each producer group and of each family of groups."""
    by_group = {}
    for g in sorted({r.get("group", groups.OTHER) for r in rows}):
        by_group[g] = overall([r for r in rows if r.get("group", groups.OTHER) == g])
    families = {}
    for family, members in groups.FAMILIES:
        chosen = [r for r in rows if r.get("group", groups.OTHER) in members]
        if chosen:
            families[family] = overall(chosen)
    return by_group, families


def group_rows(by_group, families):
    """Table rows, one a group and one a family, micro-averaged over items."""
    out = []
    for label, summary in [(groups.label(g), s) for g, s in by_group.items()] + \
                          [("**" + f + "**", s) for f, s in families.items()]:
        if not summary["micro"]:
            continue
        c = summary["counts"].get("all", {})
        out.append(_cells(label, f"{summary['documents']} docs", c.get("author", 0), c.get("written", 0),
                          summary["micro"], f"{summary['seconds']:.1f}",
                          f"{summary['tool_failures']} failed"))
    return out


def print_table(rows):
    widths = [max(len(str(x)) for x in col) for col in zip(COLUMNS, *rows)]
    def line(cells):
        return "  ".join(str(c).ljust(w) if i == 0 or i == len(cells) - 1 else str(c).rjust(w)
                         for i, (c, w) in enumerate(zip(cells, widths)))
    print(line(COLUMNS))
    for r in rows:
        print(line([str(c).replace("**", "") for c in r]))


def markdown(result, rows):
    summary = result["overall"]
    lines = [
        "# Recognition quality on " + os.path.basename(result["corpus"]),
        "",
        f"Tool: `{result['tool']}`  ",
        f"Commit: `{result['commit']}`, run {result['generated']}, "
        f"{summary['documents']} documents, {summary['tool_failures']} tool failures.",
        "",
        "An author item is found when a written bookmark has a similar title (NFKC, case "
        "folded, white space collapsed, leading numbering removed; ratio ≥ 0.8) on the "
        "same page or the next; each bookmark matches one item at most. Recall counts "
        "author items of the levels named, precision written bookmarks of those depths. "
        "*level*: found items written at the author's depth. *dest≤30*: found items whose "
        "destination lies within 30 pt of the author's, among those whose author "
        "destination has a position (a bookmark without one, or on the next page, "
        "counts as off). Author items whose destination does not resolve are left out; "
        "a tool failure counts as a document with no bookmarks.",
        "",
    ]
    head = ["| " + " | ".join(COLUMNS) + " |",
            "|" + "|".join(["---"] + ["---:"] * (len(COLUMNS) - 2) + ["---"]) + "|"]
    def body(part):
        return ["| " + " | ".join(str(c).replace("|", "\\|") for c in r) + " |" for r in part]
    overall_rows = rows[-2:] if summary["micro"] else []
    lines += ["## Overall", ""] + head + body(overall_rows)
    if result.get("group_table"):
        lines += ["", "## By producer group", "",
                  "Micro over items. Groups by the name's prefix; documents whose outline is "
                  "mostly CJK text form the group CJK whatever their producer. Families in bold.",
                  ""] + head + body(result["group_table"])
    lines += ["", "## Per document", ""] + head + body(rows[: len(rows) - len(overall_rows)])
    return "\n".join(lines) + "\n"


def select(docs, args):
    if args.only:
        wanted = [w.lower() for w in args.only]
        docs = [d for d in docs if any(w == d.name.lower() or w == d.package.lower()
                                       or w in d.path.lower() for w in wanted)]
    if args.max_pages:
        docs = [d for d in docs if d.pages is None or d.pages <= args.max_pages]
    if args.docs:
        docs = docs[: args.docs]
    return docs


def git_commit():
    try:
        return subprocess.run(["git", "-C", REPO, "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True).stdout.strip() or "unknown"
    except OSError:
        return "unknown"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--corpus", default=DEFAULT_CORPUS,
                        help="corpus list: dev.tsv (the default), or office.tsv of the office corpus, "
                             "which tools/make-office-corpus builds; 'office' stands for " + OFFICE_CORPUS)
    parser.add_argument("--docs", type=int, help="only the first N documents of the list")
    parser.add_argument("--only", nargs="+", metavar="NAME",
                        help="documents by name, package or part of the path")
    parser.add_argument("--max-pages", type=int, help="leave out longer documents")
    parser.add_argument("-j", "--jobs", type=int, default=max(1, min(4, os.cpu_count() or 1)),
                        help="documents run at once (default: %(default)s)")
    parser.add_argument("--tool", default=DEFAULT_TOOL,
                        help="bookmarking command with {input} and {output}; {original}, "
                             "{name} and {folder} also work (default: %(default)s)")
    parser.add_argument("--timeout", type=float, default=DEFAULT_TIMEOUT,
                        help="seconds per document (default: %(default)s)")
    parser.add_argument("--work", default=os.path.join(HERE, "work"),
                        help="unpacked, stripped and written PDFs, tool logs, match details")
    parser.add_argument("--results", default=os.path.join(HERE, "results"),
                        help="folder of the JSON and Markdown results")
    parser.add_argument("--name", help="base name of the result files (default: latest for dev.tsv, "
                                       "office-latest for office.tsv)")
    parser.add_argument("--no-install", action="store_true", help="do not call apt-get")
    args = parser.parse_args(argv)

    cwd = os.getcwd()
    probe = tool_command(args.tool, {}, cwd)
    if not probe:
        parser.error("--tool is empty")
    if "/" in probe[0] and not os.access(probe[0], os.X_OK):
        parser.error(f"tool {probe[0]} is not there or not executable; build it or pass --tool")
    if "{output}" not in args.tool:
        parser.error("--tool needs an {output} placeholder")

    if args.corpus == "office":
        args.corpus = OFFICE_CORPUS
    if not os.path.exists(args.corpus):
        parser.error(f"no corpus list {args.corpus}"
                     + (" (bench/quality/tools/make-office-corpus builds it)" if "office" in args.corpus else ""))
    if not args.name:
        base = os.path.splitext(os.path.basename(args.corpus))[0]
        args.name = "latest" if os.path.samefile(args.corpus, DEFAULT_CORPUS) else base + "-latest"
    docs = select(corpus.read_list(args.corpus), args)
    if not docs:
        parser.error("no document selected")
    failed_packages = {} if args.no_install else corpus.install_packages(docs, _log)

    rows = []
    runnable = []
    for d in docs:
        if not os.path.exists(d.installed_path):
            if d.built:
                reason = "not built (bench/quality/tools/make-office-corpus)"
            else:
                reason = d.package + ": " + failed_packages.get(d.package, "file not installed")
            rows.append({"name": d.name, "package": d.package, "path": d.path,
                         "pages": d.pages, "status": "skipped", "reason": reason,
                         "group": groups.group_of(d.name, [])})
        else:
            runnable.append(d)

    os.makedirs(args.work, exist_ok=True)
    from concurrent.futures import ProcessPoolExecutor, as_completed
    started = time.monotonic()
    with ProcessPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        # Longest first, so one long document does not start last and hold up the run.
        order = sorted(runnable, key=lambda d: -(d.pages or 0))
        futures = {pool.submit(evaluate_document, d, args.work, args.tool, args.timeout, cwd): d
                   for d in order}
        for done, future in enumerate(as_completed(futures), 1):
            d = futures[future]
            try:
                row = future.result()
            except Exception as e:  # a worker that died still leaves its row
                row = {"name": d.name, "package": d.package, "path": d.path,
                       "pages": d.pages, "status": "skipped",
                       "reason": f"{type(e).__name__}: {e}"}
            rows.append(row)
            f1 = row.get("figures", {}).get("1-2", {}).get("f1")
            _log(f"[{done}/{len(order)}] {d.name}: {row['status']}"
                 + (f", F1 1-2 {_f(f1)}, {row['seconds']:.1f}s" if "figures" in row else "")
                 + (f" ({row['reason']})" if row.get("reason") else ""))

    position = {d.name: k for k, d in enumerate(docs)}
    rows.sort(key=lambda r: position.get(r["name"], 0))
    summary = overall(rows)
    by_group, families = grouped(rows)
    result = {
        "generated": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
        "tool": args.tool.replace(REPO + "/", ""),
        "commit": git_commit(),
        "corpus": os.path.relpath(args.corpus, REPO),
        "wall_seconds": round(time.monotonic() - started, 1),
        "jobs": args.jobs,
        "similarity_threshold": matcher.SIMILARITY_THRESHOLD,
        "destination_tolerance_pt": matcher.DESTINATION_TOLERANCE,
        "overall": summary,
        "groups": by_group,
        "families": families,
        "documents": rows,
    }
    table = table_rows(rows, summary)
    print_table(table)
    result["group_table"] = group_rows(by_group, families)
    print()
    print_table(result["group_table"])
    os.makedirs(args.results, exist_ok=True)
    with open(os.path.join(args.results, args.name + ".json"), "w", encoding="utf-8") as f:
        json.dump(result, f, ensure_ascii=False, indent=1)
        f.write("\n")
    with open(os.path.join(args.results, args.name + ".md"), "w", encoding="utf-8") as f:
        f.write(markdown(result, table))
    return 0 if summary["documents"] else 1


if __name__ == "__main__":
    sys.exit(main())
