#pragma once

#include <string>

namespace aiservice {

// Where the heading model lives beside the programs: <program folder>/../share/npdfaibookmark/
// heading-model.ubj. Apart from the classifier, so that a program which only hands the path to
// its worker processes does not take XGBoost in with it.
class HeadingModelFile {
public:
    static std::string defaultPath();
};

} // namespace aiservice
