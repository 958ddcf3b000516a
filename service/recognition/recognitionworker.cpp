#include "recognitionworker.h"

#include "documentlimits.h"
#include "headingclassifier.h"
#include "headingfeatures.h"
#include "recognizer.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <malloc.h>
#include <memory>
#include <new>
#include <string>

namespace aiservice {

namespace {

bool writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return bool(out);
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

} // namespace

int RecognitionWorker::run(int argc, char** argv)
{
    if (argc < 4)
        return answerError(ServiceError::make(500, errors::Internal, "worker: FILE.pdf and OUT_FOLDER expected"));
    const std::string pdf = argv[2];
    const std::string out = argv[3];
    int threads = 1;
    long long maxPages = 0, maxDecompressed = 0;
    NdcLayout layout = NdcLayout::Wrapped;
    std::string modelPath;
    for (int i = 4; i + 1 < argc; i += 2) {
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
        if (const ServiceError error = DocumentLimits(maxPages, maxDecompressed).check(pdf))
            return answerError(error);
        // The check's parse of the whole file is gone; its memory goes back to the system
        // rather than waiting beside the recognition, whose threads allocate elsewhere.
        malloc_trim(0);
        auto classifier = std::make_shared<HeadingClassifier>();
        std::string modelError;
        if (!classifier->load(modelPath.empty() ? HeadingClassifier::defaultModelPath() : modelPath,
                              HeadingFeatures::names(), &modelError))
            return answerError(ServiceError::make(500, errors::Internal, "worker: " + modelError));
        Recognizer::Result result;
        if (const ServiceError error = Recognizer(threads, layout, classifier).recognize(pdf, &result))
            return answerError(error);
        if (!writeFile(out + "/ndc.json", result.ndc) || !writeFile(out + "/formatting.json", result.formattingData))
            return answerError(ServiceError::make(500, errors::Internal, "the recognition could not hand over its result"));
        std::printf("ok %zu %zu %zu\n", result.pageCount, result.blockCount, result.headingCount);
        std::fflush(stdout);
        return 0;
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
