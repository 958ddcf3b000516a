#pragma once

#include <string>

namespace aiservice {

// Identifiers handed to clients (upload ids, file ids, document ids): 128 bits from the
// system's cryptographic random source, as hex, so that one id tells nothing of another.
class RandomId {
public:
    static std::string generate(const char* prefix);
    static bool looksValid(const std::string& id, const char* prefix);
};

} // namespace aiservice
