#include "inprocessrecognition.h"

namespace aiservice {

// This program recognises only in worker processes, which read the model themselves.

std::shared_ptr<const HeadingClassifier> InProcessRecognition::loadModel(const std::string& path, std::string* error)
{
    *error = "cannot read the heading model " + path + " here: this program recognises in worker processes only";
    return nullptr;
}

Server::RecognitionFunction InProcessRecognition::create(int, NdcLayout, std::shared_ptr<const HeadingClassifier>)
{
    return [](const std::string&, Recognizer::Result*, const std::atomic<bool>&) {
        return ServiceError::make(500, errors::Internal, "this program recognises in worker processes only");
    };
}

} // namespace aiservice
