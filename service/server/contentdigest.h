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

    // Loads OpenSSL and sets it up for both digests: the first digest of a process otherwise
    // loads the library, reads its configuration and loads its provider, 3-5 ms. Thread-safe;
    // later calls cost nothing.
    static void prepare();
    // Whether OpenSSL could be loaded (waiting for a loading under way); why not in *why
    // otherwise. Without it every digest is empty.
    static bool isAvailable(std::string* why = nullptr);
    // Whether OpenSSL is known not to load, without waiting for a loading under way.
    static bool knownUnavailable(std::string* why);

    // Whether text is an MD5 digest as clients announce it: 32 lower-case hex digits.
    static bool isValidMd5Hex(const std::string& text);

private:
    // Sets the digests up once OpenSSL is there; false without it.
    bool start();

    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace aiservice
