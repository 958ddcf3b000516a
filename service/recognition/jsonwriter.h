#pragma once

#include <string>

namespace aiservice {

// Appends JSON text by hand: the ndc document of a long manual is large, and building it
// as one string is much cheaper than a document tree.
class JsonWriter {
public:
    static void appendString(std::string* out, const std::string& text);
    static void appendNumber(std::string* out, double value);
};

} // namespace aiservice
