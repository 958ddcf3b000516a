/*
 * Runs recognitions inside the server's own process. The model is loaded once and then shared
 * read-only. The factory builds a single recognizer and a count of free slots, both held jointly
 * by each copy of the function it returns. A call takes a slot, recognises in the calling thread
 * and gives the slot back on leaving.
 */
#include "inprocessrecognition.h"

#include "headingclassifier.h"
#include "headingfeatures.h"
#include "recognizer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace aiservice {

std::shared_ptr<const HeadingClassifier> InProcessRecognition::loadModel(const std::string& path, std::string* error)
{
    auto classifier = std::make_shared<HeadingClassifier>();
    if (!classifier->load(path, HeadingFeatures::names(), error))
        return nullptr;
    return classifier;
}

Server::RecognitionFunction InProcessRecognition::create(int threads, NdcLayout layout,
                                                         std::shared_ptr<const HeadingClassifier> classifier)
{
    struct RecognitionSlots {
        std::mutex mutex;
        std::condition_variable freed;
        int free = 0;
    };
    auto available = std::make_shared<RecognitionSlots>();
    // With threads 0 or 2 this gives 4 slots, with 16 it gives 16.
    available->free = std::max(4, threads);
    auto recognizer = std::make_shared<Recognizer>(threads, layout, std::move(classifier));
    return [recognizer, available](const std::string& path, Recognizer::Result* result,
                                   const std::atomic<bool>& cancelled) {
        {
            std::unique_lock<std::mutex> lock(available->mutex);
            // Setting cancelled wakes nobody here, so the wait is timed and the flag looked at
            // again about every 100 ms.
            while (available->free == 0 && !cancelled)
                available->freed.wait_for(lock, std::chrono::milliseconds(100));
            if (cancelled)
                return ServiceError::make(499, errors::ClientGone, "every client waiting for it went away");
            --available->free;
        }
        // Built only once a slot is taken, so a cancelled call returns none; its destructor also
        // runs when recognize throws.
        struct Release {
            RecognitionSlots& available;
            ~Release()
            {
                {
                    std::lock_guard<std::mutex> lock(available.mutex);
                    ++available.free;
                }
                available.freed.notify_one();
            }
        } release { *available };
        return recognizer->recognize(path, result);
    };
}

} // namespace aiservice
