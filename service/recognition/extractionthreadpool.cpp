#include "extractionthreadpool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace aiservice {

namespace {

thread_local int tlsThreadLimit = ExtractionThreadPool::kMaxThreads;

} // namespace

struct ExtractionThreadPool::Private {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    int threads = 0;
    int idle = 0;

    void serve()
    {
        // Counted idle from its start (by run()), so it counts as idle until it takes a job.
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return !jobs.empty(); });
            --idle;
            std::function<void()> job = std::move(jobs.front());
            jobs.pop_front();
            lock.unlock();
            job();
            lock.lock();
            ++idle;
        }
    }
};

ExtractionThreadPool& ExtractionThreadPool::shared()
{
    // Never destroyed: its threads wait for work until the process ends, also when it
    // ends while a recognition is abandoned half-way.
    static ExtractionThreadPool* pool = [] {
        auto* created = new ExtractionThreadPool;
        created->d = new Private;
        return created;
    }();
    return *pool;
}

void ExtractionThreadPool::run(int count, const std::function<void(int)>& task)
{
    if (count <= 0)
        return;
    struct Batch {
        std::mutex mutex;
        std::condition_variable done;
        int left = 0;
        std::exception_ptr failure;
    };
    auto batch = std::make_shared<Batch>();
    batch->left = count;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        for (int i = 0; i < count; ++i)
            d->jobs.emplace_back([batch, &task, i] {
                std::exception_ptr failure;
                try {
                    task(i);
                } catch (...) {
                    failure = std::current_exception();
                }
                std::lock_guard<std::mutex> lock(batch->mutex);
                if (failure && !batch->failure)
                    batch->failure = failure;
                if (--batch->left == 0)
                    batch->done.notify_all();
            });
        while (d->threads < kMaxThreads && size_t(d->idle) < d->jobs.size()) {
            std::thread(&Private::serve, d).detach();
            ++d->threads;
            ++d->idle;
        }
    }
    d->wake.notify_all();
    std::unique_lock<std::mutex> lock(batch->mutex);
    batch->done.wait(lock, [&] { return batch->left == 0; });
    if (batch->failure)
        std::rethrow_exception(batch->failure);
}

void ExtractionThreadPool::forEach(size_t count, size_t grain,
                                   const std::function<void(size_t begin, size_t end)>& body)
{
    grain = std::max<size_t>(1, grain);
    const size_t slices = (count + grain - 1) / grain;
    const int tasks = int(std::min<size_t>(slices, size_t(threadLimit())));
    if (tasks <= 1) {
        if (count > 0)
            body(0, count);
        return;
    }
    std::atomic<size_t> next(0);
    run(tasks, [&](int) {
        for (size_t begin = next.fetch_add(grain); begin < count; begin = next.fetch_add(grain))
            body(begin, std::min(count, begin + grain));
    });
}

int ExtractionThreadPool::threadLimit()
{
    return tlsThreadLimit;
}

ExtractionThreadPool::ThreadLimit::ThreadLimit(int threads)
    : m_previous(tlsThreadLimit)
{
    tlsThreadLimit = threads > 0 ? std::min(threads, kMaxThreads) : kMaxThreads;
}

ExtractionThreadPool::ThreadLimit::~ThreadLimit()
{
    tlsThreadLimit = m_previous;
}

} // namespace aiservice
