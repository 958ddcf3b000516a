#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <vector>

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
    // free, while the calling thread waits; returns when all have run. At most kMaxThreads
    // of them run at once in the process, whatever count is asked for.
    void run(int count, const std::function<void(int)>& task);

    // Calls body(begin, end) over [0, count) in slices of `grain` indexes, each slice once,
    // on up to threadLimit() of the pool's threads while the calling thread waits; where one
    // slice covers all or the limit is 1, once over all of them on the calling thread. The
    // slices of one call run in any order, so body must write only to what its indexes own.
    void forEach(size_t count, size_t grain, const std::function<void(size_t begin, size_t end)>& body);

    // Counts over [0, count) in slices of `grain` indexes on the pool, as forEach() runs them:
    // tally(begin, end, counts) adds to counts what its indexes count, and the counts of
    // all slices are summed by key.
    template <typename Key, typename Tally>
    std::map<Key, size_t> sumCounts(size_t count, size_t grain, const Tally& tally)
    {
        grain = std::max<size_t>(1, grain);
        std::vector<std::map<Key, size_t>> slices((count + grain - 1) / grain);
        forEach(count, grain, [&](size_t begin, size_t end) {
            for (size_t first = begin; first < end; first += grain)
                tally(first, std::min(end, first + grain), &slices[first / grain]);
        });
        std::map<Key, size_t> sums;
        for (const std::map<Key, size_t>& slice : slices)
            for (const auto& entry : slice)
                sums[entry.first] += entry.second;
        return sums;
    }

    // The most threads forEach() uses for a call from this thread: kMaxThreads, or what
    // the innermost ThreadLimit of this thread says.
    static int threadLimit();

    // Bounds forEach() on the thread that makes it for as long as it lives, so that a
    // recognition asked to use one thread uses one in every step.
    class ThreadLimit {
    public:
        explicit ThreadLimit(int threads);
        ~ThreadLimit();
        ThreadLimit(const ThreadLimit&) = delete;
        ThreadLimit& operator=(const ThreadLimit&) = delete;

    private:
        int m_previous;
    };

private:
    ExtractionThreadPool() = default;
    struct Private;
    Private* d = nullptr;
};

} // namespace aiservice
