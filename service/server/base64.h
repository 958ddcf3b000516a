#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace aiservice {

// Strict decoder for the standard Base64 alphabet of RFC 4648: padding required to a
// multiple of four characters, no line breaks, no URL-safe letters, and the unused bits of
// the last group zero, so that one text decodes to one byte string and back.
class Base64 {
public:
    static bool decode(const std::string& text, std::string* bytes);
    static bool decode(const char* text, size_t size, std::string* bytes);
    // The number of bytes that text decodes to if it is valid, found from its length and
    // padding alone; -1 where the length already rules it out.
    static int64_t decodedSize(const char* text, size_t size);
    static std::string encode(const std::string& bytes);
};

} // namespace aiservice
