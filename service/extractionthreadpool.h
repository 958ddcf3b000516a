#pragma once

#include <functional>

namespace aiservice {

// The threads that extract text, one set for the whole process: recognitions that run at
// the same time share them rather than each starting threads of its own, so the process
// never runs more extraction threads than the engine scales to.
class ExtractionThreadPool {
public:
    // Each extraction thread holds a parsed copy of the document (30-60 MB on long manuals);
    // beyond four the text of a 2400-page manual came 0.3 s sooner at over 100 MB more,
    // little against the rest of the recognition.
    static constexpr int kMaxThreads = 4;

    static ExtractionThreadPool& shared();

    // Runs task(0) ... task(count - 1), each on a thread of its own where the pool has one
    // free, task(0) on the calling thread; returns when all have run. At most kMaxThreads
    // of them run at once in the process, whatever count is asked for.
    void run(int count, const std::function<void(int)>& task);

private:
    ExtractionThreadPool() = default;
    struct Private;
    Private* d = nullptr;
};

} // namespace aiservice
