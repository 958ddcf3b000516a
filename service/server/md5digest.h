#pragma once

#include <memory>
#include <string>

namespace aiservice {

// Incremental MD5, as 32 lower-case hex digits: the digest that uploads announce.
class Md5Digest {
public:
    Md5Digest();
    ~Md5Digest();
    Md5Digest(const Md5Digest&) = delete;
    Md5Digest& operator=(const Md5Digest&) = delete;

    void add(const char* data, size_t size);
    void add(const std::string& data) { add(data.data(), data.size()); }
    std::string hex(); // ends the digest; add() afterwards starts nothing new

    static std::string of(const std::string& data);
    static bool isValidHex(const std::string& text);
    static std::string toHex(const unsigned char* bytes, size_t size);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace aiservice
