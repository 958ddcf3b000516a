#include "contentdigest.h"

#include <openssl/evp.h>

namespace aiservice {

namespace {

std::string toHex(const unsigned char* bytes, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

} // namespace

struct ContentDigest::State {
    EVP_MD_CTX* md5 = EVP_MD_CTX_new();
    EVP_MD_CTX* sha256 = EVP_MD_CTX_new();
};

ContentDigest::ContentDigest()
    : m_state(new State)
{
    EVP_DigestInit_ex(m_state->md5, EVP_md5(), nullptr);
    EVP_DigestInit_ex(m_state->sha256, EVP_sha256(), nullptr);
}

ContentDigest::~ContentDigest()
{
    EVP_MD_CTX_free(m_state->md5);
    EVP_MD_CTX_free(m_state->sha256);
}

void ContentDigest::add(const char* data, size_t size)
{
    if (size == 0)
        return;
    EVP_DigestUpdate(m_state->md5, data, size);
    EVP_DigestUpdate(m_state->sha256, data, size);
}

void ContentDigest::finish(std::string* md5Hex, std::string* sha256Hex)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_state->md5, digest, &length);
    *md5Hex = toHex(digest, length);
    EVP_DigestFinal_ex(m_state->sha256, digest, &length);
    *sha256Hex = toHex(digest, length);
}

void ContentDigest::prepare()
{
    ContentDigest unused;
}

bool ContentDigest::isValidMd5Hex(const std::string& text)
{
    if (text.size() != 32)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

} // namespace aiservice
