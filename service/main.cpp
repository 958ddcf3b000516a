// ai-service: the reference AI service as a program of its own.

#include "aiserviceserver.h"
#include "headingclassifier.h"
#include "headingdetector.h"
#include "headingfeatures.h"
#include "recognitionworker.h"
#include "recognizer.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <memory>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

// The caller picks the stream. Figures printed through a conversion come from a default
// ServerSettings and follow it by themselves; those spelled out in the text, such as the 2 workers
// or the 120 seconds, have to be changed by hand with the settings.
void usage(std::FILE* out)
{
    // The arguments after the text fill its conversions in order, so an option with a printed
    // default has to be added at the same place in both.
    const aiservice::ServerSettings defaults;
    std::fprintf(out,
                 "Usage: ai-service [options]\n"
                 "       ai-service recognize FILE.pdf --ndc NDC.json --formatting FORMATTING.json\n"
                 "                  [--ndc-layout L] [--threads N] [--model FILE]\n"
                 "       ai-service features FILE.pdf --out FEATURES.tsv [--threads N]\n"
                 "Serves chunked upload, format recognition and ndc documents over HTTP.\n"
                 "The recognize command runs one format recognition offline, without serving:\n"
                 "it writes the ndc document and the formatting data to the files named and\n"
                 "prints pages, blocks, headings and seconds on stderr. The features command\n"
                 "writes the heading model's features of every text block, one block a line.\n\n"
                 "  --listen ADDRESS     address to listen on (default %s)\n"
                 "  --port N             port; 0 picks a free one and prints it (default 0)\n"
                 "  --data-dir DIR       folder for uploads and ndc documents\n"
                 "                       (default: a temporary folder, removed on exit)\n"
                 "  --chunk-size BYTES   most bytes per upload part (default %lld)\n"
                 "  --max-upload BYTES   largest accepted upload (default %lld)\n"
                 "  --ndc-layout L       wrapped or plain (default wrapped)\n"
                 "  --threads N          serving and text extraction threads (default: one per core)\n"
                 "  --upload-ttl SECONDS unfinished uploads idle this long are removed (default %d)\n"
                 "  --keep SECONDS       complete files and ndc documents are removed this long\n"
                 "                       after they were stored (default %d)\n"
                 "  --max-stored BYTES   most bytes of files and ndc documents kept; beyond it the\n"
                 "                       oldest go first (default %lld)\n"
                 "  --max-client-uploads N  most unfinished uploads of one client (default %d)\n"
                 "  --token-file FILE    every request but an ndc download must carry the token in\n"
                 "                       this file as \"Authorization: Bearer TOKEN\"; needed to\n"
                 "                       listen on anything but the loopback address\n"
                 "  --workers N          recognitions run in N worker processes at once; 0 runs\n"
                 "                       them in the service itself, without limits (default 2)\n"
                 "  --queue N            recognitions that may wait for a worker; beyond them the\n"
                 "                       service answers 503 with Retry-After (default 64)\n"
                 "  --max-memory BYTES   address space of one worker (default 2147483648)\n"
                 "  --max-seconds N      processor and wall time of one recognition (default 120)\n"
                 "  --max-pages N        most pages of a document (default 20000)\n"
                 "  --max-decompressed BYTES  most bytes a document's streams unpack to\n"
                 "                       (default 2147483648)\n"
                 "  --max-connections N  connections open at once; beyond them new ones are\n"
                 "                       answered 503 (default %d)\n"
                 "  --wait SECONDS       how long a format request waits for its recognition\n"
                 "                       before it is answered 503 with Retry-After; the\n"
                 "                       recognition goes on (default %d)\n"
                 "  --allow-host NAME    a host name requests may give in Host besides localhost\n"
                 "                       and IP addresses (repeatable)\n"
                 "  --model FILE         the heading model (default %s)\n"
                 "  -v, --verbose        one line per request on stderr\n"
                 "  -h, --help           this text\n",
                 defaults.listenAddress.c_str(), static_cast<long long>(defaults.chunkSize),
                 static_cast<long long>(defaults.maxUploadSize), defaults.uploadTtlSeconds, defaults.keepSeconds,
                 static_cast<long long>(defaults.maxStoredBytes), defaults.maxOpenUploadsPerClient,
                 defaults.maxConnections, defaults.waitSeconds, aiservice::HeadingClassifier::defaultModelPath().c_str());
}

// This executable, which also runs the recognition workers.
std::string ownProgram()
{
    // readlink writes no terminating zero, so the string is built from the length it returns. A
    // failed call gives an empty string.
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, size_t(length)) : std::string();
}

// Takes a decimal number only if it fills the text to its end and is at least min: "12" passes,
// "12x" fails on the x left over. On failure *out keeps its old value.
bool parseNumber(const char* text, long long min, long long* out)
{
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    // For an empty text strtoll returns 0 with end at the terminating zero, which would pass as
    // the number 0; the test of the first character refuses it.
    if (!text[0] || *end || value < min)
        return false;
    *out = value;
    return true;
}

// The first line of the file, without surrounding white space; at least 16 characters and
// nothing a header could not carry.
bool readToken(const char* path, std::string* token)
{
    // The token is stored before it is judged, so after a false return *token may hold a refused
    // value; main leaves the program in that case.
    std::ifstream in(path, std::ios::binary);
    std::string line;
    // An empty file fails here, while a single line without a line break at its end is read
    // normally.
    if (!in || !std::getline(in, line))
        return false;
    // Trimming the carriage return lets a file with Windows line ends give the same token as one
    // without. A blank line has no first character to find and becomes an empty token, which the
    // length test below refuses.
    const size_t first = line.find_first_not_of(" \t\r");
    const size_t last = line.find_last_not_of(" \t\r");
    *token = first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
    // Allows the characters 0x21 to 0x7e, so a space or tab inside the token, a control character
    // or a byte beyond ASCII makes it fail.
    return token->size() >= 16
        && std::all_of(token->begin(), token->end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// Replaces whatever the file held. Closing before the state is read matters: the last buffered
// bytes are only written then, and a full disk would otherwise go unnoticed.
bool writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return bool(out);
}

// One line of text for a tab-separated file: no tabs, no line breaks.
std::string tsvField(std::string text)
{
    // Each such character becomes one space, so a block's text stays in one column and its row on
    // one line.
    for (char& c : text)
        if (c == '\t' || c == '\n' || c == '\r')
            c = ' ';
    return text;
}

// Extracts the document's text, computes the features and writes them as a table, one row a block
// under a header row. No classifier is loaded, since the features are what a model is given.
// Returns the exit status of the program.
int writeFeatures(const std::string& pdf, const std::string& outPath, int threads)
{
    aiservice::DocumentText document;
    aiservice::HeadingDetector::TaggedLevels tagged;
    const aiservice::ServiceError error
        = aiservice::Recognizer(threads, aiservice::NdcLayout::Wrapped).extract(pdf, &document, &tagged);
    if (error) {
        std::fprintf(stderr, "ai-service: %s: %s\n", pdf.c_str(), error.message.c_str());
        return 1;
    }
    const aiservice::HeadingFeatures::Input input = aiservice::HeadingDetector::featureInput(document, tagged);
    const std::vector<float> rows = aiservice::HeadingFeatures::compute(input);
    const std::vector<std::string>& names = aiservice::HeadingFeatures::names();
    // The table is built in memory and written at the end, so a failed extraction leaves an
    // existing output file untouched.
    std::ostringstream out;
    // These six columns and the names after them have to keep the order in which the loop below
    // writes the values.
    out << "page\tleft\ttop\tright\tbottom\ttext";
    for (const std::string& name : names)
        out << '\t' << name;
    out << '\n';
    for (size_t i = 0; i < document.blocks.size(); ++i) {
        const aiservice::Block& block = document.blocks[i];
        out << block.page << '\t' << block.box.x0 << '\t' << block.box.y0 << '\t' << block.box.x1 << '\t'
            << block.box.y1 << '\t' << tsvField(block.text());
        // The features lie in one flat vector, block after block: with 10 names, feature 3 of
        // block 2 is at 2 * 10 + 3 = 23. This needs one row for each block, in the order of
        // document.blocks.
        for (size_t c = 0; c < names.size(); ++c)
            out << '\t' << rows[i * names.size() + c];
        out << '\n';
    }
    if (!writeFile(outPath, out.str())) {
        std::fprintf(stderr, "ai-service: cannot write %s\n", outPath.c_str());
        return 1;
    }
    return 0;
}

// Runs both offline commands, told apart by argv[1]. Returns 2 for a wrong command line, 1 when
// loading, recognizing or writing fails, and 0 on success, so a calling script can tell them
// apart.
int recognizeOffline(int argc, char** argv)
{
    const bool featuresOnly = std::string(argv[1]) == "features";
    std::string pdf, ndcPath, formattingPath, outPath, modelPath;
    int threads = 0;
    aiservice::NdcLayout layout = aiservice::NdcLayout::Wrapped;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        // An option given last without its value, or one that belongs to the other command,
        // matches none of these branches and ends in the "unexpected" message.
        if (arg == "--ndc" && hasValue && !featuresOnly) {
            ndcPath = argv[++i];
        } else if (arg == "--formatting" && hasValue && !featuresOnly) {
            formattingPath = argv[++i];
        } else if (arg == "--model" && hasValue && !featuresOnly) {
            modelPath = argv[++i];
        } else if (arg == "--out" && hasValue && featuresOnly) {
            outPath = argv[++i];
        } else if (arg == "--threads" && hasValue) {
            long long n = 0;
            if (!parseNumber(argv[++i], 0, &n)) {
                std::fprintf(stderr, "ai-service: --threads takes a whole number, not '%s'\n", argv[i]);
                return 2;
            }
            threads = int(n);
        } else if (arg == "--ndc-layout" && hasValue) {
            const std::string value = argv[++i];
            if (value != "wrapped" && value != "plain") {
                std::fprintf(stderr, "ai-service: --ndc-layout is wrapped or plain, not '%s'\n", value.c_str());
                return 2;
            }
            layout = value == "plain" ? aiservice::NdcLayout::Plain : aiservice::NdcLayout::Wrapped;
        } else if (pdf.empty() && !arg.empty() && arg[0] != '-') {
            // Only the first argument without a leading dash is the document; a second one finds
            // pdf already set and is refused.
            pdf = arg;
        } else {
            std::fprintf(stderr, "ai-service: %s: unexpected '%s' (see --help)\n", argv[1], arg.c_str());
            return 2;
        }
    }
    // Features leave here, before the model is loaded, and so work without a model file.
    if (featuresOnly) {
        if (pdf.empty() || outPath.empty()) {
            std::fprintf(stderr, "ai-service: features needs FILE.pdf and --out\n");
            return 2;
        }
        return writeFeatures(pdf, outPath, threads);
    }
    if (pdf.empty() || ndcPath.empty() || formattingPath.empty()) {
        std::fprintf(stderr, "ai-service: recognize needs FILE.pdf, --ndc and --formatting\n");
        return 2;
    }
    // The clock starts before the model is loaded, so the seconds printed at the end cover
    // loading, recognition and writing both files.
    const auto started = std::chrono::steady_clock::now();
    auto classifier = std::make_shared<aiservice::HeadingClassifier>();
    std::string modelError;
    // Without --model this loads the same path that the help text shows as the default.
    if (!classifier->load(modelPath.empty() ? aiservice::HeadingClassifier::defaultModelPath() : modelPath,
                          aiservice::HeadingFeatures::names(), &modelError)) {
        std::fprintf(stderr, "ai-service: %s\n", modelError.c_str());
        return 1;
    }
    aiservice::Recognizer::Result result;
    const aiservice::ServiceError error = aiservice::Recognizer(threads, layout, classifier).recognize(pdf, &result);
    if (error) {
        std::fprintf(stderr, "ai-service: %s: %s\n", pdf.c_str(), error.message.c_str());
        return 1;
    }
    // The second file is not tried when the first fails, and the first stays on disk when the
    // second fails. The message names both because the condition does not tell which it was.
    if (!writeFile(ndcPath, result.ndc) || !writeFile(formattingPath, result.formattingData)) {
        std::fprintf(stderr, "ai-service: cannot write %s or %s\n", ndcPath.c_str(), formattingPath.c_str());
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "ai-service: %zu pages, %zu blocks, %zu headings, %.2f s\n", result.pageCount,
                 result.blockCount, result.headingCount, seconds);
    return 0;
}

} // namespace

// Hands the offline and worker commands over first; anything else starts the service. That path
// reads the options, fits the connection cap to the descriptor limit, blocks the stop signals,
// starts the server and sleeps until a signal arrives. Wrong options end with status 2, a failed
// start with 1.
int main(int argc, char** argv)
{
    if (argc > 1 && (std::string(argv[1]) == "recognize" || std::string(argv[1]) == "features"))
        return recognizeOffline(argc, argv);
    // Has to come before the option loop, which would refuse "worker" as an unknown option. The
    // service is given its own executable as the worker program below.
    if (argc > 1 && std::string(argv[1]) == "worker")
        return aiservice::RecognitionWorker::run(argc, argv);
    aiservice::ServerSettings settings;
    // The help text spells this default out as 2, so the two have to change together.
    settings.workers = 2;
    settings.workerProgram = ownProgram();
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument and moves the loop's i past it, so the value is not read as an
        // option itself. It is taken whatever it looks like: in "--listen --port" the address
        // becomes "--port". Without a next argument the program exits.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "ai-service: %s needs a value\n", name);
                std::exit(2);
            }
            return argv[++i];
        };
        // Consumes its argument through value, so it may be called only once for an option. It
        // returns only for a valid number; otherwise it exits with status 2, and the branches
        // below need no error handling.
        auto number = [&](const char* name, long long min) {
            long long n = 0;
            const char* text = value(name);
            if (!parseNumber(text, min, &n)) {
                std::fprintf(stderr, "ai-service: %s takes a whole number of at least %lld, not '%s'\n", name, min,
                             text);
                std::exit(2);
            }
            return n;
        };
        // Options are handled in order, so a wrong option before --help still ends with its error.
        if (arg == "-h" || arg == "--help") {
            usage(stdout);
            return 0;
        } else if (arg == "--listen") {
            settings.listenAddress = value("--listen");
        } else if (arg == "--port") {
            settings.port = int(number("--port", 0));
            if (settings.port > 65535) {
                std::fprintf(stderr, "ai-service: --port must be at most 65535\n");
                return 2;
            }
        } else if (arg == "--model") {
            settings.modelPath = value("--model");
        } else if (arg == "--data-dir") {
            settings.dataDir = value("--data-dir");
        } else if (arg == "--chunk-size") {
            settings.chunkSize = number("--chunk-size", 1);
        } else if (arg == "--max-upload") {
            settings.maxUploadSize = number("--max-upload", 0);
        } else if (arg == "--threads") {
            settings.threads = int(number("--threads", 0));
        } else if (arg == "--upload-ttl") {
            settings.uploadTtlSeconds = int(number("--upload-ttl", 1));
        } else if (arg == "--token-file") {
            const char* path = value("--token-file");
            if (!readToken(path, &settings.token)) {
                std::fprintf(stderr,
                             "ai-service: --token-file %s must hold a token of at least 16 printable characters "
                             "without spaces on its first line\n",
                             path);
                return 2;
            }
        } else if (arg == "--workers") {
            // Too large a value is lowered without a message: --workers 1000 gives 256. The
            // minimum is taken as long long, before the conversion to int, so 5000000000 also
            // gives 256 and not what its low bits would make. The other capped options work the
            // same way.
            settings.workers = int(std::min<long long>(number("--workers", 0), 256));
        } else if (arg == "--queue") {
            settings.queueLength = int(std::min<long long>(number("--queue", 0), 1 << 20));
        } else if (arg == "--max-memory") {
            // The least value is 64 * 1048576 = 67108864 bytes; a smaller one is refused, not
            // raised.
            settings.maxMemoryBytes = number("--max-memory", 64LL << 20);
        } else if (arg == "--max-seconds") {
            settings.maxSeconds = int(std::min<long long>(number("--max-seconds", 1), 1 << 24));
        } else if (arg == "--max-pages") {
            settings.maxPages = number("--max-pages", 1);
        } else if (arg == "--max-decompressed") {
            settings.maxDecompressedBytes = number("--max-decompressed", 1);
        } else if (arg == "--max-connections") {
            settings.maxConnections = int(std::min<long long>(number("--max-connections", 1), 1 << 20));
        } else if (arg == "--wait") {
            settings.waitSeconds = int(std::min<long long>(number("--wait", 1), 1 << 24));
        } else if (arg == "--allow-host") {
            // Each use adds a name, whereas repeating an option that sets a single value keeps the
            // last one.
            settings.allowedHosts.push_back(value("--allow-host"));
        } else if (arg == "--keep") {
            // The cap is 1073741824 seconds, about 34 years, which still fits an int.
            settings.keepSeconds = int(std::min<long long>(number("--keep", 1), 1LL << 30));
        } else if (arg == "--max-stored") {
            settings.maxStoredBytes = number("--max-stored", 0);
        } else if (arg == "--max-client-uploads") {
            settings.maxOpenUploadsPerClient = int(std::min<long long>(number("--max-client-uploads", 1), 1 << 20));
        } else if (arg == "--ndc-layout") {
            const std::string layout = value("--ndc-layout");
            if (layout == "wrapped")
                settings.ndcLayout = aiservice::NdcLayout::Wrapped;
            else if (layout == "plain")
                settings.ndcLayout = aiservice::NdcLayout::Plain;
            else {
                std::fprintf(stderr, "ai-service: --ndc-layout is wrapped or plain, not '%s'\n", layout.c_str());
                return 2;
            }
        } else if (arg == "-v" || arg == "--verbose") {
            verbose = true;
        } else {
            // Arguments without a dash end here too, as the service takes no file names.
            std::fprintf(stderr, "ai-service: unknown option '%s' (see --help)\n", arg.c_str());
            return 2;
        }
    }

    // Each connection is a descriptor: the soft limit goes up to what the cap on connections
    // needs, and the cap comes down to what the hard limit allows.
    rlimit files {};
    // If the limit cannot be read, the cap on connections stays as set.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        // The 256 on top are for descriptors other than connections, such as open files: a cap of
        // 1000 asks for 1256.
        const rlim_t wanted = rlim_t(settings.maxConnections) + 256;
        if (files.rlim_cur < wanted) {
            // Only the soft limit is raised, and at most to the hard one, which a process may do
            // without special rights.
            files.rlim_cur = std::min(wanted, files.rlim_max);
            ::setrlimit(RLIMIT_NOFILE, &files);
        }
        // With a cap of 4096 and a hard limit of 1024, 4352 are wanted, 1024 are had and the cap
        // becomes 768. The comparison with 256 comes before the subtraction because rlim_t is
        // unsigned and would wrap to a huge number; at such low limits the cap is 16.
        if (files.rlim_cur < wanted)
            settings.maxConnections = int(std::max<rlim_t>(16, files.rlim_cur > 256 ? files.rlim_cur - 256 : 16));
    }

    // Block the stop signals before any thread starts, so that every thread inherits the
    // mask and sigwait below is the only receiver.
    sigset_t signals;
    // The set has no defined content until it is emptied, so this has to come before the signals
    // are added.
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // The same set is blocked here and waited for below. A signal added to the wait has to be
    // blocked too, or its default action could end the process before sigwait receives it.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    aiservice::Server server(settings);
    std::mutex logMutex;
    if (verbose)
        server.setLogHook([&logMutex](const std::string& line) {
            // The lock covers one whole line, so calls of the hook from several threads write one
            // after the other. The hook is set before start, so that the first request can already
            // be logged.
            std::lock_guard<std::mutex> lock(logMutex);
            std::fprintf(stderr, "ai-service: %s\n", line.c_str());
        });
    std::string error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "ai-service: %s\n", error.c_str());
        return 1;
    }
    // Address and port are asked of the server after the start, not taken from the settings: with
    // --port 0 the number is only known once the socket is bound.
    const std::string bound = server.boundAddress();
    const std::string shown = bound.find(':') != std::string::npos ? "[" + bound + "]" : bound;
    std::printf("ai-service listening on http://%s:%d (port %d, data in %s%s)\n", shown.c_str(), server.port(),
                server.port(), server.dataDir().c_str(), settings.token.empty() ? "" : ", token required");
    // Output to a pipe or file is buffered in blocks, so without the flush a program that started
    // the service to read its port would wait until the service ends.
    std::fflush(stdout);

    int received = 0;
    // The main thread sleeps here while the server works in its own threads. SIGINT and SIGTERM
    // are treated alike, so the number received is not looked at.
    sigwait(&signals, &received);
    // The only orderly shutdown on this path: the exit below runs no destructors, so whatever has
    // to be finished or removed at the end must happen within stop.
    server.stop();
    // A recognition running in this process (--workers 0) cannot be stopped: leave without
    // waiting for it or running the libraries' exit handlers under it.
    std::fflush(stdout);
    // _exit does not write out stdio buffers, so both streams are flushed by hand before it.
    std::fflush(stderr);
    ::_exit(0);
}
