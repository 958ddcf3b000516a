#include "randomid.h"

#include <cerrno>
#include <cstring>
#include <random>
#include <sys/random.h>

namespace aiservice {

std::string RandomId::generate(const char* prefix)
{
    // The kernel's generator, read directly: OpenSSL's would first set itself up, about a
    // millisecond on the first request that needs an id.
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += size_t(n);
    }
    if (got < sizeof bytes) {
        // No getrandom (a very old kernel): random_device reads the same source.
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
