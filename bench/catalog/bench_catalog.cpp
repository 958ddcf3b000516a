// Catalog generation against the literal transcription of its algorithm, and the share
// of generation in the work of turning ndc text into a catalog.
//
//   bench_catalog                         everything (the transcription stops at 10^4)
//   bench_catalog --benchmark_filter=Gen  one family

#include "catalog/npdfaibmcataloggenerator.h"

#include "referencecatalog.h"

#include <QJsonDocument>

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

const int kLevels = 3;
const int kPages = 50;
// The most headings a level can have: the generator makes at most kMaxCatalogItems items.
const int kMostHeadings = int(NPdfAIBMCatalogGenerator::kMaxCatalogItems) / kLevels;

// n headings on each of three levels, interleaved by id: heading k of level l is block
// 3k + l - 1, so every heading has exactly one child and the catalog grows linearly.
struct Input {
    QByteArray ndcText;
    QJsonObject ndc;
    QJsonArray formatting;
};

const Input& input(int n)
{
    static QHash<int, Input> cache;
    auto it = cache.find(n);
    if (it != cache.end())
        return it.value();

    QJsonArray pageProps;
    for (int p = 0; p < kPages; ++p)
        pageProps.append(QJsonObject { { "rotate", 0 },
            { "size", QJsonObject { { "width", 11906 }, { "height", 16838 } } } });
    QJsonArray blocks;
    QJsonArray levelIds[kLevels];
    for (int k = 0; k < n; ++k) {
        for (int l = 0; l < kLevels; ++l) {
            const QString id = QString::number(kLevels * k + l);
            levelIds[l].append(id);
            blocks.append(QJsonObject { { "id", id }, { "page_index", (k * kPages) / n },
                { "bounding_box", QJsonObject { { "x1", 1440 }, { "y1", 2000 + 40 * l }, { "x2", 9000 }, { "y2", 2300 } } },
                { "runs", QJsonArray { QJsonObject { { "text", QStringLiteral("Heading %1.%2").arg(k).arg(l) } } } } });
        }
        // Body text between headings, as real documents have.
        blocks.append(QJsonObject { { "id", QString::number(10 * n + k) }, { "page_index", 0 },
            { "runs", QJsonArray { QJsonObject { { "text", "Lorem ipsum dolor sit amet, consectetur adipiscing." } } } } });
    }
    Input made;
    made.ndc = QJsonObject { { "version", "1.0.0" },
        { "doc", QJsonObject { { "prop", QJsonObject { { "page_props", pageProps } } },
                     { "tree", QJsonObject { { "blocks", blocks } } } } } };
    made.ndcText = QJsonDocument(made.ndc).toJson(QJsonDocument::Compact);
    // The service lists the ids of a tag out of order; sorting is part of the work.
    for (int l = kLevels - 1; l >= 0; --l) {
        QJsonArray reversed;
        for (int k = n - 1; k >= 0; --k)
            reversed.append(levelIds[l].at(k));
        made.formatting.append(QJsonObject { { "tag_code", QStringLiteral("catalog_h%1").arg(l + 1) }, { "ids", reversed } });
    }
    return cache.insert(n, made).value();
}

void checkResult(benchmark::State& state, const QJsonObject& result, int n)
{
    if (result.value("catalog").toArray().size() != n)
        state.SkipWithError("unexpected catalog");
}

void BM_Generate(benchmark::State& state)
{
    const int n = int(state.range(0));
    const Input& data = input(n);
    QJsonObject result;
    for (auto _ : state) {
        NPdfAIBMCatalogGenerator generator;
        result = generator.generateCatalog(data.ndc, data.formatting);
        benchmark::DoNotOptimize(result);
    }
    checkResult(state, result, n);
    state.SetComplexityN(n);
}
BENCHMARK(BM_Generate)->Arg(1000)->Arg(3000)->Arg(10000)->Arg(30000)->Arg(kMostHeadings)->Unit(benchmark::kMillisecond)->Complexity();

void BM_GenerateTranscription(benchmark::State& state)
{
    const int n = int(state.range(0));
    const Input& data = input(n);
    QJsonObject result;
    for (auto _ : state) {
        result = referencecatalog::generateCatalog(data.ndc, data.formatting);
        benchmark::DoNotOptimize(result);
    }
    checkResult(state, result, n);
    state.SetComplexityN(n);
}
// 10^5 would take many minutes per iteration; the fit below extrapolates it.
BENCHMARK(BM_GenerateTranscription)->Arg(1000)->Arg(3000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1)->Complexity();

void BM_ParseJson(benchmark::State& state)
{
    const int n = int(state.range(0));
    const Input& data = input(n);
    for (auto _ : state) {
        QJsonDocument document = QJsonDocument::fromJson(data.ndcText);
        benchmark::DoNotOptimize(document);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * data.ndcText.size());
    state.SetComplexityN(n);
}
BENCHMARK(BM_ParseJson)->Arg(1000)->Arg(10000)->Arg(kMostHeadings)->Unit(benchmark::kMillisecond)->Complexity();

// What the pipeline does with a downloaded document: parse the text, then generate.
// The counter generate_share is generation's part of the time.
void BM_ParseAndGenerate(benchmark::State& state)
{
    const int n = int(state.range(0));
    const Input& data = input(n);
    double parseSeconds = 0;
    double generateSeconds = 0;
    QJsonObject result;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const QJsonObject ndc = QJsonDocument::fromJson(data.ndcText).object();
        const auto parsed = std::chrono::steady_clock::now();
        NPdfAIBMCatalogGenerator generator;
        result = generator.generateCatalog(ndc, data.formatting);
        benchmark::DoNotOptimize(result);
        const auto done = std::chrono::steady_clock::now();
        parseSeconds += std::chrono::duration<double>(parsed - start).count();
        generateSeconds += std::chrono::duration<double>(done - parsed).count();
    }
    checkResult(state, result, n);
    state.counters["generate_share"] = generateSeconds / (parseSeconds + generateSeconds);
    state.counters["bytes"] = double(data.ndcText.size());
}
BENCHMARK(BM_ParseAndGenerate)->Arg(1000)->Arg(10000)->Arg(kMostHeadings)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
