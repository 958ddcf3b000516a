#pragma once

#include "aiserviceserver.h"

#include <memory>
#include <string>

namespace aiservice {

class HeadingClassifier;

// What a Server takes from the recognition part when the serving process reads the heading
// model or recognises itself (no worker processes, or workers not started ahead). Two
// definitions, chosen when a program is linked: inprocessrecognition.cpp with the text engine
// and XGBoost, and inprocessrecognition_none.cpp for a program whose recognitions all run in
// worker processes of another program, which then starts without loading either library.
class InProcessRecognition {
public:
    // The model at path, loaded and checked against the features; null with the reason
    // where it does not load.
    static std::shared_ptr<const HeadingClassifier> loadModel(const std::string& path, std::string* error);
    // Recognises in the calling thread, at most as many at once as there are handler
    // threads (threads, at least four); one that waits for its turn gives up when its
    // clients leave.
    static Server::RecognitionFunction create(int threads, NdcLayout layout,
                                              std::shared_ptr<const HeadingClassifier> classifier);
};

} // namespace aiservice
