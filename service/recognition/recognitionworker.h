#pragma once

namespace aiservice {

// The worker side of WorkerPool: `ai-service worker FILE.pdf OUT_FOLDER [--threads N]
// [--ndc-layout L] [--model FILE] [--max-pages N] [--max-decompressed BYTES]` checks the document's
// limits, recognises it, writes OUT_FOLDER/ndc.json and OUT_FOLDER/formatting.json and
// prints one line: "ok PAGES BLOCKS HEADINGS" or "error STATUS CODE MESSAGE". With "-" for
// OUT_FOLDER the results follow the line on standard output instead: "ok PAGES BLOCKS
// HEADINGS NDC_BYTES FORMATTING_BYTES", then the ndc document and the formatting data. With
// "-" for both paths it is started ahead of its job: it reads the two paths from standard input,
// each ended by a NUL byte, while it loads its model, and ends quietly if the input ends first.
class RecognitionWorker {
public:
    static int run(int argc, char** argv);
};

} // namespace aiservice
