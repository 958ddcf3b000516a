/*
 * Trains, saves, loads and runs a boosted-tree model through XGBoost's C API, keeping the booster,
 * its column count and two thresholds as one state. A training or loading run starts from an
 * emptied object and empties it again if a step after the booster's creation fails, so a
 * half-built model is not left behind. Both end with a trial prediction, after which predict may
 * be called from several threads. The thresholds and feature names travel inside the model file,
 * so a loaded model can be checked against the features the program computes.
 */
#include "headingclassifier.h"

#include <xgboost/c_api.h>

#include "extractionthreadpool.h"
#include "headingmodelfile.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <memory>

namespace aiservice {

namespace {

// XGBoost's model loader reads its trees on an OpenMP team of one thread per core,
// whatever nthread says, and the team's threads then spin idle beside the text threads.
// Its OpenMP runtime comes with the library: it is found in the process, not linked.
class OpenMpThreads {
public:
    explicit OpenMpThreads(int threads)
    {
        using Get = int (*)();
        // Both functions must be found before anything is changed: without the getter there would
        // be no count to put back. Where no OpenMP runtime is visible in the process, the object
        // does nothing.
        const auto get = reinterpret_cast<Get>(dlsym(RTLD_DEFAULT, "omp_get_max_threads"));
        m_set = reinterpret_cast<Set>(dlsym(RTLD_DEFAULT, "omp_set_num_threads"));
        if (get && m_set) {
            m_previous = get();
            m_set(threads);
        }
    }
    ~OpenMpThreads()
    {
        // m_previous stays 0 when the constructor changed nothing, even if the setter alone was
        // found.
        if (m_set && m_previous > 0)
            m_set(m_previous);
    }
    // A copy would restore the thread count a second time, possibly over a later setting.
    OpenMpThreads(const OpenMpThreads&) = delete;
    OpenMpThreads& operator=(const OpenMpThreads&) = delete;

private:
    using Set = void (*)(int);
    Set m_set = nullptr;
    int m_previous = 0;
};

// These names are keys in saved model files. Once one is renamed, load no longer finds the value
// in existing files and silently takes its fallback.
const char* const kThresholdAttribute = "heading_threshold";
const char* const kCandidateThresholdAttribute = "heading_candidate_threshold";

// Call it directly after the failing call, since XGBoost keeps only the latest message and another
// API call may replace it.
std::string lastError(const char* what)
{
    const char* message = XGBGetLastError();
    return std::string(what) + ": " + (message && *message ? message : "unknown XGBoost error");
}

// A matrix that frees itself.
struct Matrix {
    // Null until makeMatrix fills it, so a return before that frees nothing.
    DMatrixHandle handle = nullptr;
    ~Matrix()
    {
        if (handle)
            XGDMatrixFree(handle);
    }
};

// A probability kept in the model's attributes; fallback where it is missing or out of range.
double probabilityAttribute(BoosterHandle booster, const char* name, double fallback)
{
    const char* text = nullptr;
    int found = 0;
    // A missing attribute is not an API error: the call succeeds and leaves found at 0. The text
    // belongs to the booster and is not freed here.
    if (XGBoosterGetAttr(booster, name, &text, &found) != 0 || !found || !text)
        return fallback;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // Both ends are excluded: "0.35" gives 0.35, while "0", "1", "abc" and "nan" all give the
    // fallback.
    return end != text && value > 0 && value < 1 ? value : fallback;
}

bool makeMatrix(const std::vector<float>& rows, size_t columns, Matrix* matrix)
{
    // The division drops an incomplete last row; train rejects such a set before it gets here. NaN
    // marks a missing value, as it does in predictRows.
    const size_t count = columns ? rows.size() / columns : 0;
    return XGDMatrixCreateFromMat(rows.data(), bst_ulong(count), bst_ulong(columns), NAN, &matrix->handle) == 0;
}

} // namespace

HeadingClassifier::HeadingClassifier() = default;

std::string HeadingClassifier::defaultModelPath()
{
    return HeadingModelFile::defaultPath();
}

HeadingClassifier::~HeadingClassifier()
{
    reset();
}

// Zero columns and no booster make predict return nothing. The thresholds keep their last values,
// so they mean something only while isReady holds.
void HeadingClassifier::reset()
{
    if (m_booster)
        XGBoosterFree(m_booster);
    m_booster = nullptr;
    m_columns = 0;
}

bool HeadingClassifier::train(const TrainingSet& set, const std::vector<std::string>& featureNames,
                              const Parameters& parameters, std::string* error)
{
    reset();
    // The product check catches a ragged set: 10 values in 3 columns give a count of 3, and 3 * 3
    // is not 10.
    const size_t count = set.columns ? set.rows.size() / set.columns : 0;
    if (set.columns != featureNames.size() || count == 0 || set.rows.size() != count * set.columns
        || set.labels.size() != count || (!set.weights.empty() && set.weights.size() != count)) {
        *error = "the training set's rows, labels and weights do not fit together";
        return false;
    }
    Matrix matrix;
    if (!makeMatrix(set.rows, set.columns, &matrix)
        || XGDMatrixSetFloatInfo(matrix.handle, "label", set.labels.data(), bst_ulong(count)) != 0
        || (!set.weights.empty()
            && XGDMatrixSetFloatInfo(matrix.handle, "weight", set.weights.data(), bst_ulong(count)) != 0)) {
        *error = lastError("cannot build the training matrix");
        return false;
    }
    BoosterHandle booster = nullptr;
    if (XGBoosterCreate(&matrix.handle, 1, &booster) != 0) {
        *error = lastError("cannot create the model");
        return false;
    }
    // Held by the member from here on, so that reset frees it on each later failure.
    m_booster = booster;
    const std::vector<std::pair<std::string, std::string>> settings = {
        {"objective", "binary:logistic"},
        {"eval_metric", "logloss"},
        {"tree_method", "hist"},
        {"max_depth", std::to_string(parameters.maxDepth)},
        {"eta", std::to_string(parameters.learningRate)},
        {"min_child_weight", std::to_string(parameters.minChildWeight)},
        {"seed", std::to_string(parameters.seed)},
        {"nthread", std::to_string(std::max(1, parameters.threads))},
        {"verbosity", "0"},
    };
    for (const auto& setting : settings)
        if (XGBoosterSetParam(booster, setting.first.c_str(), setting.second.c_str()) != 0) {
            *error = lastError("cannot set the model's parameters");
            reset();
            return false;
        }
    // Only pointers into featureNames are collected, so those strings must stay unchanged until
    // the names are set below.
    std::vector<const char*> names;
    for (const std::string& name : featureNames)
        names.push_back(name.c_str());
    // With threshold 0.5 and the default candidateThreshold of 0, both are stored as 0.5.
    const double candidateThreshold
        = parameters.candidateThreshold > 0 ? parameters.candidateThreshold : parameters.threshold;
    if (XGBoosterSetStrFeatureInfo(booster, "feature_name", names.data(), bst_ulong(names.size())) != 0
        || XGBoosterSetAttr(booster, kThresholdAttribute, std::to_string(parameters.threshold).c_str()) != 0
        || XGBoosterSetAttr(booster, kCandidateThresholdAttribute, std::to_string(candidateThreshold).c_str()) != 0) {
        *error = lastError("cannot name the model's features");
        reset();
        return false;
    }
    // Each round adds to the trees of the rounds before. With rounds at 0 the model stays without
    // trees, and load would refuse its file.
    for (int round = 0; round < parameters.rounds; ++round)
        if (XGBoosterUpdateOneIter(booster, round, matrix.handle) != 0) {
            *error = lastError("training failed");
            reset();
            return false;
        }
    m_columns = set.columns;
    m_threshold = parameters.threshold;
    m_candidateThreshold = candidateThreshold;
    // Predictions run on the recognition's own threads, one document each.
    XGBoosterSetParam(booster, "nthread", "1");
    // One row of zeros makes the booster configure itself while this thread alone uses it; the
    // value is of no interest.
    const std::vector<float> row(m_columns, 0.f);
    predictRows(row.data(), 1);
    return true;
}

bool HeadingClassifier::save(const std::string& path, std::string* error) const
{
    if (!m_booster) {
        *error = "no model to save";
        return false;
    }
    if (XGBoosterSaveModel(m_booster, path.c_str()) != 0) {
        *error = lastError(("cannot write " + path).c_str());
        return false;
    }
    return true;
}

bool HeadingClassifier::load(const std::string& path, const std::vector<std::string>& featureNames,
                             std::string* error)
{
    reset();
    // XGBoost would take a missing file for an empty model, so look first.
    if (!std::ifstream(path, std::ios::binary)) {
        *error = "cannot read the heading model " + path;
        return false;
    }
    BoosterHandle booster = nullptr;
    if (XGBoosterCreate(nullptr, 0, &booster) != 0) {
        *error = lastError("cannot create the model");
        return false;
    }
    m_booster = booster;
    // XGBoost would start an OpenMP team of one thread per core, whose idle threads spin
    // beside the text extraction's; predictions run on the caller's thread instead.
    XGBoosterSetParam(booster, "nthread", "1");
    // Lives until load returns, so it covers the trial prediction too, and every return path gives
    // the caller its thread count back.
    OpenMpThreads oneThread(1);
    if (XGBoosterLoadModel(booster, path.c_str()) != 0) {
        *error = lastError(("the heading model " + path + " is not a valid model").c_str());
        reset();
        return false;
    }
    bst_ulong count = 0;
    const char** names = nullptr;
    int rounds = 0;
    if (XGBoosterGetStrFeatureInfo(booster, "feature_name", &count, &names) != 0
        || XGBoosterBoostedRounds(booster, &rounds) != 0 || rounds <= 0) {
        *error = "the heading model " + path + " holds no trained trees";
        reset();
        return false;
    }
    // Order counts as well as names, because predict passes bare columns: the same features in
    // another order would feed the wrong splits. Comparing the counts first keeps the index within
    // both lists.
    bool same = count == featureNames.size();
    for (bst_ulong i = 0; same && i < count; ++i)
        same = featureNames[i] == names[i];
    if (!same) {
        *error = "the heading model " + path + " was trained on other features (" + std::to_string(count)
            + " columns, " + std::to_string(featureNames.size()) + " expected)";
        reset();
        return false;
    }
    // Read before the candidate threshold, which falls back on it.
    m_threshold = probabilityAttribute(booster, kThresholdAttribute, 0.5);
    m_candidateThreshold = probabilityAttribute(booster, kCandidateThresholdAttribute, m_threshold);
    XGBoosterSetParam(booster, "nthread", "1");
    // Must precede the trial prediction, which takes the width of its row from m_columns.
    m_columns = featureNames.size();
    // The first prediction configures the booster; made here, before any two threads
    // predict at once.
    const std::vector<float> row(m_columns, 0.f);
    if (predictRows(row.data(), 1).size() != 1) {
        *error = lastError(("the heading model " + path + " cannot predict").c_str());
        reset();
        return false;
    }
    return true;
}

// An empty result stands for no model, a different column count, no rows or a failed slice.
// HeadingDetector compares the size with its block count and keeps the rule's candidates when they
// differ.
std::vector<float> HeadingClassifier::predict(const std::vector<float>& rows, size_t columns) const
{
    std::vector<float> out;
    if (!m_booster || columns != m_columns || rows.empty())
        return out;
    const size_t count = rows.size() / columns;
    out.assign(count, 0.f);
    // XGBoost's in-place prediction keeps its output per thread and leaves the booster as it
    // is, so slices of the rows are predicted on several threads at once; each row's value
    // is the same whichever slice holds it.
    std::atomic<bool> failed(false);
    // Offsets count values, not rows: with 30 columns, a slice beginning at row 4096 reads from
    // value 122880. Each slice writes only its own range of out, so the copies need no lock; only
    // the failure flag is shared.
    ExtractionThreadPool::shared().forEach(count, kRowsPerSlice, [&](size_t begin, size_t end) {
        const std::vector<float> slice = predictRows(&rows[begin * columns], end - begin);
        if (slice.size() != end - begin)
            failed = true;
        else
            std::copy(slice.begin(), slice.end(), out.begin() + std::ptrdiff_t(begin));
    });
    // One failed slice voids the whole result, as the zeros left in its place would read as
    // confident "not a heading" answers.
    if (failed)
        out.clear();
    return out;
}

// The rows are handed over as an array-interface description in JSON, which holds their address
// rather than their values, so they must outlive the call. Two rows of a three-column model give
// the shape [2, 3]; "<f4" is a little-endian 32-bit float.
std::vector<float> HeadingClassifier::predictRows(const float* rows, size_t count) const
{
    // Three numbers of up to 20 digits and 65 fixed characters need 126 bytes with the terminator;
    // a longer description needs a larger buffer.
    char values[160];
    std::snprintf(values, sizeof values,
                  "{\"data\": [%llu, true], \"shape\": [%llu, %llu], \"typestr\": \"<f4\", \"version\": 3}",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(rows)),
                  static_cast<unsigned long long>(count), static_cast<unsigned long long>(m_columns));
    // Type 0 asks for the transformed output, here a probability, and an iteration range of 0 to 0
    // means all trees. Without strict_shape a single-output model answers in one dimension, which
    // the check below relies on.
    static const char* const config
        = "{\"type\": 0, \"training\": false, \"cache_id\": 0, \"iteration_begin\": 0, \"iteration_end\": 0, "
          "\"strict_shape\": false, \"missing\": NaN}";
    const bst_ulong* shape = nullptr;
    bst_ulong dimensions = 0;
    const float* result = nullptr;
    if (XGBoosterPredictFromDense(m_booster, values, config, nullptr, &shape, &dimensions, &result) != 0
        || dimensions != 1 || !shape || shape[0] != count)
        return {};
    // Copied because the result buffer belongs to XGBoost and the next prediction on this thread
    // may overwrite it.
    return std::vector<float>(result, result + count);
}

} // namespace aiservice
