#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace aiservice {

// A gradient-boosted tree model (XGBoost) that tells headings from other blocks by their
// feature rows (HeadingFeatures). It is trained, saved and loaded through XGBoost's C API;
// the model file is XGBoost's JSON form and carries the feature names and the decision
// thresholds with it. Loaded once, it may predict on several threads at once.
class HeadingClassifier {
public:
    struct TrainingSet {
        size_t columns = 0;
        std::vector<float> rows;    // rows * columns values, row after row
        std::vector<float> labels;  // 1: a heading, 0: not
        std::vector<float> weights; // one per row; empty: all 1
    };
    struct Parameters {
        int rounds = 300;
        int maxDepth = 6;
        double learningRate = 0.1;
        double minChildWeight = 1;
        int seed = 7;
        int threads = 4;
        double threshold = 0.5; // the probability from which a block is a heading
        // The same for a block the rule step already takes for a candidate; 0: threshold.
        double candidateThreshold = 0;
    };

    HeadingClassifier();
    ~HeadingClassifier();
    HeadingClassifier(const HeadingClassifier&) = delete;
    HeadingClassifier& operator=(const HeadingClassifier&) = delete;

    bool train(const TrainingSet& set, const std::vector<std::string>& featureNames, const Parameters& parameters,
               std::string* error);
    bool save(const std::string& path, std::string* error) const;
    // Fails, with a message, on a missing or unreadable file, one that is no XGBoost model,
    // or a model trained on other features than featureNames.
    bool load(const std::string& path, const std::vector<std::string>& featureNames, std::string* error);

    // <program folder>/../share/npdfaibookmark/heading-model.ubj
    static std::string defaultModelPath();

    bool isReady() const { return m_booster != nullptr; }
    double threshold() const { return m_threshold; }
    double candidateThreshold() const { return m_candidateThreshold; }
    // The probability of being a heading for each of the rows; empty when not ready.
    std::vector<float> predict(const std::vector<float>& rows, size_t columns) const;

private:
    // Rows predicted by one call of XGBoost; a document's rows are split into such slices.
    static constexpr size_t kRowsPerSlice = 4096;

    void reset();
    std::vector<float> predictRows(const float* rows, size_t count) const;

    void* m_booster = nullptr;
    size_t m_columns = 0;
    double m_threshold = 0.5;
    double m_candidateThreshold = 0.5;
};

} // namespace aiservice
