#!/usr/bin/python3
"""Bookmarks a PDF with the reference service and the command-line host's offline
`apply`, without the module's own upload: a stand-in for the main job while it is
not built, and a way to score recognition alone.

    service_apply.py [--bin DIR] [--service URL] INPUT OUTPUT

Without --service it starts DIR/ai-service on a free 127.0.0.1 port for this one
document and stops it afterwards. DIR defaults to the build's bin folder.
"""

import argparse
import base64
import hashlib
import http.client
import json
import os
import re
import selectors
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
UPLOADS = "/office/v5/ai/ext/file/uploads"
FORMAT = "/office/v5/ai/generator/document/format"
START_TIMEOUT = 30.0
REQUEST_TIMEOUT = 900.0


def post(base, path, body):
    request = urllib.request.Request(base + path, data=json.dumps(body).encode("utf-8"),
                                     headers={"Content-Type": "application/json"}, method="POST")
    try:
        with urllib.request.urlopen(request, timeout=REQUEST_TIMEOUT) as answer:
            return json.loads(answer.read())
    except urllib.error.HTTPError as e:
        sys.exit(f"{path}: HTTP {e.code} {e.read()[:300].decode('utf-8', 'replace')}")
    except (OSError, http.client.HTTPException) as e:  # refused, reset, closed, timed out
        sys.exit(f"{path}: no answer from the service ({type(e).__name__}: {e})")


def recognise(base, pdf_path):
    with open(pdf_path, "rb") as f:
        content = f.read()
    started = post(base, UPLOADS, {"file_name": os.path.basename(pdf_path), "size": len(content),
                                   "md5": hashlib.md5(content).hexdigest()})
    file_id = started.get("upload_file_id")
    if not file_id:
        upload_id, chunk = started["upload_id"], int(started["chunk_size"])
        for number, offset in enumerate(range(0, len(content), chunk), 1):
            post(base, UPLOADS + "/parts", {
                "upload_id": upload_id, "chunk_number": number,
                "data": base64.b64encode(content[offset:offset + chunk]).decode("ascii")})
        file_id = post(base, UPLOADS + "/complete", {"upload_id": upload_id})["upload_file_id"]
    result = post(base, FORMAT, {"theme_params": {"theme_id": file_id},
                                 "doc_params": {"format_type": "catalog"}})
    try:
        with urllib.request.urlopen(result["pdf_ndc_path"], timeout=REQUEST_TIMEOUT) as answer:
            ndc = answer.read()
    except (OSError, http.client.HTTPException) as e:
        sys.exit(f"ndc document: {type(e).__name__}: {e}")
    return ndc, result["formatting_data"]


def start_service(program, data_dir):
    """The service prints its address once it listens; the wait for that line is bounded."""
    proc = subprocess.Popen([program, "--port", "0", "--data-dir", data_dir],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    deadline = time.monotonic() + START_TIMEOUT
    text = b""
    while time.monotonic() < deadline and proc.poll() is None:
        if sel.select(timeout=max(0.0, deadline - time.monotonic())):
            data = os.read(proc.stdout.fileno(), 4096)
            if not data:
                break
            text += data
            found = re.search(rb"(http://127\.0\.0\.1:\d+)", text)
            if found:
                return proc, found.group(1).decode("ascii")
    proc.kill()
    proc.wait()
    sys.exit("ai-service did not report its address: " + text.decode("utf-8", "replace"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(REPO, "build", "bin"))
    parser.add_argument("--service")
    parser.add_argument("input")
    parser.add_argument("output")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="service-apply-") as tmp:
        proc = None
        base = args.service
        if not base:
            proc, base = start_service(os.path.join(args.bin, "ai-service"), tmp)
        try:
            ndc, formatting = recognise(base.rstrip("/"), args.input)
        finally:
            if proc:
                proc.terminate()
                try:
                    proc.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        ndc_path = os.path.join(tmp, "ndc.json")
        formatting_path = os.path.join(tmp, "formatting.json")
        with open(ndc_path, "wb") as f:
            f.write(ndc)
        with open(formatting_path, "w", encoding="utf-8") as f:
            json.dump({"formatting_data": formatting}, f)
        return subprocess.run([os.path.join(args.bin, "pdf-ai-bookmark"), "apply", args.input,
                               ndc_path, formatting_path, "-o", args.output]).returncode


if __name__ == "__main__":
    sys.exit(main())
