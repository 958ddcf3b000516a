#ifndef FUZZINPUT_H
#define FUZZINPUT_H

#include <cstddef>
#include <cstdint>
#include <string>

// Reads a fuzz input as a script: bytes, small numbers and length-prefixed strings, each
// read returning zeros and empty strings once the input is used up.
class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size)
        : m_data(data)
        , m_size(size)
    {
    }

    bool atEnd() const { return m_offset >= m_size; }
    size_t remaining() const { return atEnd() ? 0 : m_size - m_offset; }

    uint8_t byte()
    {
        return atEnd() ? 0 : m_data[m_offset++];
    }
    uint32_t number32()
    {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value = (value << 8) | byte();
        return value;
    }
    // A string of up to 255 bytes, its length in the first byte.
    std::string shortString()
    {
        const size_t length = byte();
        return bytes(length);
    }
    std::string bytes(size_t length)
    {
        length = length < remaining() ? length : remaining();
        std::string text(reinterpret_cast<const char*>(m_data + m_offset), length);
        m_offset += length;
        return text;
    }
    std::string rest() { return bytes(remaining()); }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_offset = 0;
};

#endif
