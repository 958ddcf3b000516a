#pragma once

namespace aiservice {

// The worker side of WorkerPool: `ai-service worker FILE.pdf [--threads N] [--ndc-layout L]
// [--model FILE] [--max-pages N] [--max-decompressed BYTES]` checks the document's limits,
// recognises it and prints one line, "ok PAGES BLOCKS HEADINGS NDC_BYTES FORMATTING_BYTES"
// followed by the ndc document and the formatting data, or "error STATUS CODE MESSAGE".
// With "-" for FILE.pdf it is started ahead of its job: it reads the path from standard
// input, ended by a NUL byte, while it loads its model, and ends quietly if the input ends
// first.
class RecognitionWorker {
public:
    static int run(int argc, char** argv);
};

} // namespace aiservice
