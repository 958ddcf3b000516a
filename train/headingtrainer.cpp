// heading-trainer: trains the heading model from labelled feature rows.
//
//   heading-trainer ROWS.tsv --out MODEL.json [--rounds N] [--depth N] [--eta X]
//                   [--min-child-weight X] [--seed N] [--threads N] [--threshold X]
//                   [--candidate-threshold X] [--test TEST.tsv]
//
// With --test the model trained is also judged on the rows of TEST.tsv (same columns): one
// line "test: rows R headings H predicted P correct C precision X recall Y f1 Z" on stdout,
// a block counting as taken where the service would take it (the rule's candidates from the
// lower threshold), every row alike whatever its weight.
//
// ROWS.tsv starts with a header line "document label weight <feature names...>" (tab
// separated), the names in the order the service computes them; each further line is one
// block: its document, 1 or 0, the row's weight and its features.

#include "headingclassifier.h"
#include "headingfeatures.h"

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> splitTabs(const std::string& line)
{
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '\t'))
        fields.push_back(field);
    return fields;
}

bool readRows(const std::string& path, aiservice::HeadingClassifier::TrainingSet* set, std::string* error)
{
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    const std::vector<std::string>& names = aiservice::HeadingFeatures::names();
    std::string line;
    std::getline(in, line);
    const std::vector<std::string> header = splitTabs(line);
    if (header.size() != names.size() + 3 || header[0] != "document" || header[1] != "label" || header[2] != "weight"
        || !std::equal(names.begin(), names.end(), header.begin() + 3)) {
        *error = path + ": the header does not name the service's features (retrain from fresh features)";
        return false;
    }
    set->columns = names.size();
    size_t number = 1;
    while (std::getline(in, line)) {
        ++number;
        const std::vector<std::string> fields = splitTabs(line);
        if (fields.size() != header.size()) {
            *error = path + ":" + std::to_string(number) + ": " + std::to_string(fields.size()) + " fields, "
                + std::to_string(header.size()) + " expected";
            return false;
        }
        set->labels.push_back(std::strtof(fields[1].c_str(), nullptr));
        set->weights.push_back(std::strtof(fields[2].c_str(), nullptr));
        for (size_t c = 3; c < fields.size(); ++c)
            set->rows.push_back(std::strtof(fields[c].c_str(), nullptr));
    }
    if (set->labels.empty()) {
        *error = path + " holds no rows";
        return false;
    }
    return true;
}

// How the model decides the rows of a test set, as the service decides blocks.
void reportTest(const aiservice::HeadingClassifier& classifier, const aiservice::HeadingClassifier::TrainingSet& test)
{
    const std::vector<std::string>& names = aiservice::HeadingFeatures::names();
    const size_t candidate = size_t(std::find(names.begin(), names.end(), "rule_candidate") - names.begin());
    const std::vector<float> probabilities = classifier.predict(test.rows, test.columns);
    size_t headings = 0, predicted = 0, correct = 0;
    for (size_t i = 0; i < probabilities.size(); ++i) {
        const bool ruleCandidate = candidate < test.columns && test.rows[i * test.columns + candidate] > 0.5f;
        const bool taken
            = probabilities[i] >= (ruleCandidate ? classifier.candidateThreshold() : classifier.threshold());
        const bool heading = test.labels[i] > 0.5f;
        headings += heading;
        predicted += taken;
        correct += taken && heading;
    }
    const double precision = predicted ? double(correct) / double(predicted) : 0;
    const double recall = headings ? double(correct) / double(headings) : 0;
    const double f1 = precision + recall > 0 ? 2 * precision * recall / (precision + recall) : 0;
    std::printf("test: rows %zu headings %zu predicted %zu correct %zu precision %.4f recall %.4f f1 %.4f\n",
                probabilities.size(), headings, predicted, correct, precision, recall, f1);
}

} // namespace

int main(int argc, char** argv)
{
    std::string rowsPath, outPath, testPath;
    aiservice::HeadingClassifier::Parameters parameters;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--out" && hasValue)
            outPath = argv[++i];
        else if (arg == "--rounds" && hasValue)
            parameters.rounds = std::atoi(argv[++i]);
        else if (arg == "--depth" && hasValue)
            parameters.maxDepth = std::atoi(argv[++i]);
        else if (arg == "--eta" && hasValue)
            parameters.learningRate = std::atof(argv[++i]);
        else if (arg == "--min-child-weight" && hasValue)
            parameters.minChildWeight = std::atof(argv[++i]);
        else if (arg == "--seed" && hasValue)
            parameters.seed = std::atoi(argv[++i]);
        else if (arg == "--threads" && hasValue)
            parameters.threads = std::atoi(argv[++i]);
        else if (arg == "--threshold" && hasValue)
            parameters.threshold = std::atof(argv[++i]);
        else if (arg == "--candidate-threshold" && hasValue)
            parameters.candidateThreshold = std::atof(argv[++i]);
        else if (arg == "--test" && hasValue)
            testPath = argv[++i];
        else if (rowsPath.empty() && !arg.empty() && arg[0] != '-')
            rowsPath = arg;
        else {
            std::fprintf(stderr, "heading-trainer: unexpected '%s'\n", arg.c_str());
            return 2;
        }
    }
    if (rowsPath.empty() || outPath.empty() || parameters.rounds < 1 || parameters.threshold <= 0
        || parameters.threshold >= 1 || parameters.candidateThreshold < 0 || parameters.candidateThreshold >= 1) {
        std::fprintf(stderr, "usage: heading-trainer ROWS.tsv --out MODEL.json [--rounds N] [--depth N] [--eta X]\n"
                             "       [--min-child-weight X] [--seed N] [--threads N] [--threshold X]\n"
                             "       [--candidate-threshold X] [--test TEST.tsv]\n");
        return 2;
    }
    aiservice::HeadingClassifier::TrainingSet set, test;
    std::string error;
    if (!readRows(rowsPath, &set, &error) || (!testPath.empty() && !readRows(testPath, &test, &error))) {
        std::fprintf(stderr, "heading-trainer: %s\n", error.c_str());
        return 1;
    }
    aiservice::HeadingClassifier classifier;
    if (!classifier.train(set, aiservice::HeadingFeatures::names(), parameters, &error)
        || !classifier.save(outPath, &error)) {
        std::fprintf(stderr, "heading-trainer: %s\n", error.c_str());
        return 1;
    }
    size_t positives = 0;
    for (float label : set.labels)
        positives += label > 0.5f;
    std::fprintf(stderr, "heading-trainer: %zu rows (%zu headings), %d rounds, model in %s\n", set.labels.size(),
                 positives, parameters.rounds, outPath.c_str());
    if (!testPath.empty())
        reportTest(classifier, test);
    return 0;
}
