/*
 * Computes MD5 piece by piece with OpenSSL and gives it as lower-case hex. The context and a
 * finished flag live in a private state: pieces go in first, in order, then the digest is taken
 * once. After that, further input is ignored.
 */
#include "md5digest.h"

#include <openssl/evp.h>

namespace aiservice {

struct Md5Digest::State {
    EVP_MD_CTX* context = nullptr;
    bool finished = false;
};

Md5Digest::Md5Digest()
    : m_state(new State)
{
    m_state->context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(m_state->context, EVP_md5(), nullptr);
}

Md5Digest::~Md5Digest()
{
    EVP_MD_CTX_free(m_state->context);
}

void Md5Digest::add(const char* data, size_t size)
{
    if (!m_state->finished && size > 0)
        EVP_DigestUpdate(m_state->context, data, size);
}

std::string Md5Digest::hex()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A finished context cannot be finalised again, so a second call gets an empty string, not the
    // digest.
    if (m_state->finished)
        return std::string();
    EVP_DigestFinal_ex(m_state->context, digest, &length);
    m_state->finished = true;
    return toHex(digest, length);
}

std::string Md5Digest::toHex(const unsigned char* bytes, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        // High half first, with zeros kept: 0x0A becomes "0a", so MD5's 16 bytes always give 32
        // digits.
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string Md5Digest::of(const std::string& data)
{
    Md5Digest digest;
    digest.add(data);
    return digest.hex();
}

bool Md5Digest::isValidHex(const std::string& text)
{
    if (text.size() != 32)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

} // namespace aiservice
