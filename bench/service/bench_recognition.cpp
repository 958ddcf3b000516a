// Wall time of a whole format recognition (text of every page with the text engine on
// several threads, blocks, headings, ndc document) against poppler's single-threaded
// `pdftotext -bbox-layout` on the same file, side by side in one run. The recognition runs
// with the heading model and once more with the rule candidates alone; the text engine's
// share and the model's (features of every block, then the trees' prediction) are timed
// apart.
//
//     bench_recognition [--threads N] [--repeat N] [--model FILE] FILE.pdf...

#include "headingclassifier.h"
#include "headingdetector.h"
#include "headingfeatures.h"
#include "recognizer.h"
#include "textextractor.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Runs pdftotext without a shell, output thrown away; returns the wall time or -1.
double timePdftotext(const std::string& path)
{
    // The clock starts before the fork, so the time includes process creation and program start-up
    // as well as the conversion.
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execlp("pdftotext", "pdftotext", "-q", "-bbox-layout", path.c_str(), "/dev/null", static_cast<char*>(nullptr));
        // Reached only when execlp fails. _exit leaves the stdio buffers copied from the parent
        // unflushed, and the nonzero code makes the parent return -1.
        _exit(127);
    }
    int status = 0;
    // The order of the tests matters: waitpid with a pid of -1 would wait for any child, and
    // status holds a result only once waitpid has succeeded.
    if (pid < 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return seconds(std::chrono::steady_clock::now() - started);
}

} // namespace

// Prints one table row per file, each figure being the fastest of the repeated passes. Bad usage
// returns 2; a model or a file that can't be processed returns 1 at once, leaving the rows already
// printed.
int main(int argc, char** argv)
{
    // hardware_concurrency may return 0 when the number is unknown, hence the floor of 1.
    int threads = int(std::max(1u, std::thread::hardware_concurrency()));
    int repeat = 3;
    std::vector<std::string> files;
    std::string model = aiservice::HeadingClassifier::defaultModelPath();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--model" && i + 1 < argc)
            model = argv[++i];
        else if (arg == "--threads" && i + 1 < argc)
            threads = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--repeat" && i + 1 < argc)
            repeat = std::max(1, std::atoi(argv[++i]));
        else
            files.push_back(arg);
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: bench_recognition [--threads N] [--repeat N] [--model FILE] FILE.pdf...\n");
        return 2;
    }
    // Loaded once, ahead of all timing, and shared by the recognizers of every file, so no figure
    // includes reading the model.
    auto classifier = std::make_shared<aiservice::HeadingClassifier>();
    std::string modelError;
    if (!classifier->load(model, aiservice::HeadingFeatures::names(), &modelError)) {
        std::fprintf(stderr, "bench_recognition: %s\n", modelError.c_str());
        return 1;
    }
    std::printf("%-40s %6s %7s %8s %7s %12s %8s %7s %10s %9s %12s %8s\n", "file", "pages", "blocks", "headings",
                "threads", "ai-service s", "rules s", "text s", "features s", "predict s", "pdftotext s", "speed-up");
    for (const std::string& file : files) {
        // Both use the same thread count and layout and differ only in the classifier, so the gap
        // between their times is what the model costs or saves.
        const aiservice::Recognizer recognizer(threads, aiservice::NdcLayout::Wrapped, classifier);
        const aiservice::Recognizer rules(threads, aiservice::NdcLayout::Wrapped);
        // Start values above any real time, so the first measurement replaces them. bestPoppler
        // keeps its value if every pdftotext run fails, which the speed-up column tests for.
        double best = 1e99, bestRules = 1e99, bestPoppler = 1e99, bestFeatures = 1e99, bestPredict = 1e99,
               bestText = 1e99;
        aiservice::Recognizer::Result result, rulesResult;
        aiservice::DocumentText document;
        aiservice::HeadingDetector::TaggedLevels tagged;
        // This extraction is untimed: it supplies the blocks and tags from which the feature input
        // is built once for all passes.
        if (const aiservice::ServiceError error = rules.extract(file, &document, &tagged)) {
            std::fprintf(stderr, "%s: %s\n", file.c_str(), error.message.c_str());
            return 1;
        }
        const aiservice::HeadingFeatures::Input input = aiservice::HeadingDetector::featureInput(document, tagged);
        for (int r = 0; r < repeat; ++r) {
            auto started = std::chrono::steady_clock::now();
            const std::vector<float> rows = aiservice::HeadingFeatures::compute(input);
            // One clock reading ends the feature time and starts the prediction time, so the two
            // stretches neither overlap nor leave a gap.
            const auto computed = std::chrono::steady_clock::now();
            const std::vector<float> probabilities = classifier->predict(rows, aiservice::HeadingFeatures::count());
            bestFeatures = std::min(bestFeatures, seconds(computed - started));
            bestPredict = std::min(bestPredict, seconds(std::chrono::steady_clock::now() - computed));
            started = std::chrono::steady_clock::now();
            if (const aiservice::ServiceError error = rules.recognize(file, &rulesResult)) {
                std::fprintf(stderr, "%s: %s\n", file.c_str(), error.message.c_str());
                return 1;
            }
            bestRules = std::min(bestRules, seconds(std::chrono::steady_clock::now() - started));
            started = std::chrono::steady_clock::now();
            std::vector<aiservice::PageText> pages;
            aiservice::TextExtractor(threads).extract(file, &pages);
            bestText = std::min(bestText, seconds(std::chrono::steady_clock::now() - started));
        }
        for (int r = 0; r < repeat; ++r) {
            // Alternate the two, so that neither profits alone from a warm file cache.
            const double poppler = timePdftotext(file);
            // A failed run returns -1, which would otherwise win every later minimum.
            if (poppler >= 0)
                bestPoppler = std::min(bestPoppler, poppler);
            const auto started = std::chrono::steady_clock::now();
            const aiservice::ServiceError error = recognizer.recognize(file, &result);
            if (error) {
                std::fprintf(stderr, "%s: %s\n", file.c_str(), error.message.c_str());
                return 1;
            }
            best = std::min(best, seconds(std::chrono::steady_clock::now() - started));
        }
        // Keeps the end of a long path and fits the 40-character column: of 45 characters the
        // first 8 are dropped, and "..." plus the last 37 make 40.
        const std::string name = file.size() > 40 ? "..." + file.substr(file.size() - 37) : file;
        // The counts come from the last pass with the model. The speed-up is pdftotext's best time
        // over the recognizer's, so 6.0 s against 1.5 s prints 4.0x, and 0.0x means that no
        // pdftotext run succeeded.
        std::printf("%-40s %6zu %7zu %8zu %7d %12.2f %8.2f %7.2f %10.3f %9.3f %12.2f %7.1fx\n", name.c_str(),
                    result.pageCount, result.blockCount, result.headingCount, threads, best, bestRules, bestText,
                    bestFeatures, bestPredict, bestPoppler, bestPoppler < 1e98 ? bestPoppler / best : 0.0);
    }
    return 0;
}
