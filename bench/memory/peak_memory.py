#!/usr/bin/env python3
"""Peak resident memory of the main job for 1 and for N inputs of a large manual.

Runs `pdf-ai-bookmark -q -j JOBS --service URL` on 1 and on N copies of one PDF and
reports the process's peak resident set (ru_maxrss of the finished child) and its
wall time. The service is a standalone ai-service of the same build (--threads
SERVICE_THREADS), started anew for each count, so that the figure is the main
job's own: its documents, the module and the channel. The service's peak is shown
beside it. Each copy gets a different trailing comment, so that the service
neither skips its upload nor answers from a stored result.

    python3 bench/memory/peak_memory.py [--build build] [--pdf FILE] [--counts 1 16] [--jobs 2]
                                        [--service-threads 2]

The default manual is LaTeX3's source3.pdf from texlive-latex-base-doc (7.3 MB).
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

DEFAULT_PDF = "/usr/share/doc/texlive-doc/latex/l3kernel/source3.pdf"


def make_copies(pdf, folder, count):
    with open(pdf, "rb") as source:
        data = source.read()
    paths = []
    for i in range(count):
        path = os.path.join(folder, "manual-%02d.pdf" % (i + 1))
        with open(path, "wb") as copy:
            copy.write(data)
            # A comment after %%EOF: still the same document, another digest.
            copy.write(b"\n%% copy %d\n" % (i + 1))
        paths.append(path)
    return paths


def start_service(program, data_dir, threads):
    service = subprocess.Popen([program, "--port", "0", "--data-dir", data_dir, "--threads", str(threads)],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    line = service.stdout.readline().decode("utf-8", "replace")
    match = re.search(r"listening on (http://\S+)", line)
    if not match:
        service.kill()
        sys.exit("ai-service did not start: %s" % line)
    # Its request lines must not fill the pipe and stall it.
    threading.Thread(target=lambda: service.stdout.read(), daemon=True).start()
    return service, match.group(1)


def stop_service(service):
    service.send_signal(signal.SIGTERM)
    _, _, usage = os.wait4(service.pid, 0)
    return usage.ru_maxrss * 1024


def run(program, inputs, jobs, url):
    started = time.monotonic()
    # A loaded machine can take long over one recognition; the bench measures memory.
    env = dict(os.environ, NCOPILOT_TIMEOUT_MS=str(3600 * 1000))
    process = subprocess.Popen([program, "-q", "-j", str(jobs), "--service", url] + inputs,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    stderr = process.stderr.read().decode("utf-8", "replace")
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.monotonic() - started
    process.stderr.close()
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit("pdf-ai-bookmark exited %d:\n%s" % (code, stderr))
    return usage.ru_maxrss * 1024, elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build", help="build folder (default: build)")
    parser.add_argument("--pdf", default=DEFAULT_PDF, help="the manual to copy")
    parser.add_argument("--counts", type=int, nargs="+", default=[1, 16], help="numbers of inputs")
    parser.add_argument("--jobs", type=int, default=2, help="files at once (-j)")
    parser.add_argument("--service-threads", type=int, default=2, help="the service's worker threads")
    args = parser.parse_args()

    program = os.path.join(args.build, "bin", "pdf-ai-bookmark")
    service_program = os.path.join(args.build, "bin", "ai-service")
    for needed in (program, service_program):
        if not os.access(needed, os.X_OK):
            sys.exit("no %s; build the tree first" % needed)
    if not os.path.isfile(args.pdf):
        sys.exit("no %s (apt-get install texlive-latex-base-doc, or give --pdf)" % args.pdf)

    size = os.path.getsize(args.pdf)
    print("manual: %s (%.1f MB), -j %d" % (args.pdf, size / 1e6, args.jobs))
    print("| inputs | peak resident | wall time | peak / peak of one | service's peak |")
    print("|---|---|---|---|---|")
    first = None
    for count in args.counts:
        folder = tempfile.mkdtemp(prefix="peak-memory-")
        try:
            data = os.path.join(folder, "service")
            os.mkdir(data)
            service, url = start_service(service_program, data, args.service_threads)
            try:
                peak, elapsed = run(program, make_copies(args.pdf, folder, count), args.jobs, url)
            finally:
                service_peak = stop_service(service)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        first = first or peak
        print("| %d | %.0f MB | %.1f s | %.2f | %.0f MB |" % (count, peak / 1e6, elapsed, peak / first, service_peak / 1e6),
              flush=True)


if __name__ == "__main__":
    main()
