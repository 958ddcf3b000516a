#pragma once

#include <memory>
#include <string>

namespace aiservice {

// MD5 and SHA-256 of one byte stream in a single pass: MD5 is what clients announce,
// SHA-256 what decides that two stored files hold the same content.
class ContentDigest {
public:
    ContentDigest();
    ~ContentDigest();
    ContentDigest(const ContentDigest&) = delete;
    ContentDigest& operator=(const ContentDigest&) = delete;

    void add(const char* data, size_t size);
    void finish(std::string* md5Hex, std::string* sha256Hex);

    // Sets OpenSSL up for both digests: the first digest of a process otherwise reads its
    // configuration and loads its provider, about 2 ms. Thread-safe; later calls cost nothing.
    static void prepare();

    // Whether text is an MD5 digest as clients announce it: 32 lower-case hex digits.
    static bool isValidMd5Hex(const std::string& text);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace aiservice
