#include "nwidestring.h"

#include <cstdint>
#include <cstring>

#if !defined(_WIN32)
// Like the real thing, the length sits in front of the characters, so that a
// BSTR can carry embedded nulls and SysFreeString finds the allocation.
BSTR SysAllocString(const NWChar* text)
{
    if (!text)
        return nullptr;
    size_t length = 0;
    while (text[length])
        ++length;
    auto* block = static_cast<uint32_t*>(::operator new(sizeof(uint32_t) + (length + 1) * sizeof(NWChar)));
    block[0] = uint32_t(length * sizeof(NWChar));
    auto* characters = reinterpret_cast<NWChar*>(block + 1);
    std::memcpy(characters, text, (length + 1) * sizeof(NWChar));
    return characters;
}

void SysFreeString(BSTR text)
{
    if (!text)
        return;
    ::operator delete(reinterpret_cast<uint32_t*>(text) - 1);
}
#endif
