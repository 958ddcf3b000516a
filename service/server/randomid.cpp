#include "randomid.h"

#include <openssl/rand.h>

#include <cstring>
#include <random>

namespace aiservice {

std::string RandomId::generate(const char* prefix)
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // The kernel's source behind random_device is as good; OpenSSL only failing to seed
        // should not stop the service.
        std::random_device device;
        for (unsigned char& byte : bytes)
            byte = static_cast<unsigned char>(device());
    }
    static const char digits[] = "0123456789abcdef";
    std::string id = prefix;
    for (unsigned char byte : bytes) {
        id += digits[byte >> 4];
        id += digits[byte & 15];
    }
    return id;
}

bool RandomId::looksValid(const std::string& id, const char* prefix)
{
    const size_t prefixLength = std::strlen(prefix);
    if (id.size() != prefixLength + 32 || id.compare(0, prefixLength, prefix) != 0)
        return false;
    for (size_t i = prefixLength; i < id.size(); ++i) {
        const char c = id[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

} // namespace aiservice
