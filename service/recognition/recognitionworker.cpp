#include "recognitionworker.h"

#include "documentlimits.h"
#include "headingclassifier.h"
#include "headingfeatures.h"
#include "recognizer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <malloc.h>
#include <memory>
#include <new>
#include <string>
#include <unistd.h>

namespace aiservice {

namespace {

bool writeOut(const std::string& text)
{
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
}

int answerError(const ServiceError& error)
{
    std::string message = error.message;
    for (char& c : message)
        if (c == '\n' || c == '\r')
            c = ' ';
    std::printf("error %d %d %s\n", error.status, error.code, message.c_str());
    std::fflush(stdout);
    return 1;
}

// The job of a worker started ahead: the PDF's path ended by a NUL byte, then the end of
// the input. False when the input ends before (the service stopped without a job for it).
bool readJob(std::string* pdf)
{
    std::string input;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        input.append(buffer, size_t(got));
        if (input.size() > (1u << 16))
            return false;
    }
    if (input.size() < 2 || input.find('\0') != input.size() - 1)
        return false;
    *pdf = input.substr(0, input.size() - 1);
    return true;
}

} // namespace

int RecognitionWorker::run(int argc, char** argv)
{
    if (argc < 3)
        return answerError(ServiceError::make(500, errors::Internal, "worker: FILE.pdf expected"));
    std::string pdf = argv[2];
    const bool ahead = pdf == "-";
    int threads = 1;
    long long maxPages = 0, maxDecompressed = 0;
    NdcLayout layout = NdcLayout::Wrapped;
    std::string modelPath;
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--threads")
            threads = std::atoi(value);
        else if (name == "--ndc-layout")
            layout = std::string(value) == "plain" ? NdcLayout::Plain : NdcLayout::Wrapped;
        else if (name == "--model")
            modelPath = value;
        else if (name == "--max-pages")
            maxPages = std::atoll(value);
        else if (name == "--max-decompressed")
            maxDecompressed = std::atoll(value);
    }
    try {
        // The model loads beside the job: a worker started ahead may get its job before it
        // has started up fully, and the limits are checked meanwhile.
        auto classifier = std::make_shared<HeadingClassifier>();
        std::future<std::string> modelLoaded = std::async(std::launch::async, [classifier, modelPath]() {
            std::string modelError;
            if (!classifier->load(modelPath.empty() ? HeadingClassifier::defaultModelPath() : modelPath,
                                  HeadingFeatures::names(), &modelError))
                return modelError.empty() ? std::string("the heading model did not load") : modelError;
            return std::string();
        });
        if (ahead && !readJob(&pdf))
            return 0;
        const ServiceError limitsBroken = DocumentLimits(maxPages, maxDecompressed).check(pdf);
        // A model that does not load is the answer to every job, whatever the document.
        if (const std::string modelError = modelLoaded.get(); !modelError.empty())
            return answerError(ServiceError::make(500, errors::Internal, "worker: " + modelError));
        if (limitsBroken)
            return answerError(limitsBroken);
        // The check's parse of the whole file is gone; its memory goes back to the system
        // rather than waiting beside the recognition, whose threads allocate elsewhere.
        malloc_trim(0);
        Recognizer::Result result;
        if (const ServiceError error = Recognizer(threads, layout, classifier).recognize(pdf, &result))
            return answerError(error);
        std::printf("ok %zu %zu %zu %zu %zu\n", result.pageCount, result.blockCount, result.headingCount,
                    result.ndc.size(), result.formattingData.size());
        if (!writeOut(result.ndc) || !writeOut(result.formattingData) || std::fflush(stdout) != 0)
            ::_exit(1); // the service has gone; half an answer is no answer
        // Everything is handed over; letting go of the document's memory piece by piece
        // would only keep the service waiting for this process to end.
        ::_exit(0);
    } catch (const std::bad_alloc&) {
        return answerError(ServiceError::make(422, errors::MemoryLimit,
                                              "the recognition needed more memory than this service gives one "
                                              "document (--max-memory)"));
    } catch (const std::exception& e) {
        return answerError(ServiceError::make(500, errors::Internal,
                                              std::string("the recognition failed inside the service: ") + e.what()));
    }
}

} // namespace aiservice
