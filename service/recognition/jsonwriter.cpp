/*
 * Appends single JSON string and number tokens to the caller's buffer; commas, colons and brackets
 * are left to the caller.
 */
#include "jsonwriter.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace aiservice {

void JsonWriter::appendString(std::string* out, const std::string& text)
{
    out->push_back('"');
    size_t plain = 0; // where the bytes not yet appended, none of which needs escaping, start
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Bytes from 0x80 up count as plain, so UTF-8 sequences pass unchanged.
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        // Flushes the run before c and steps over c: in a"b, a goes out and plain becomes 2.
        out->append(text, plain, i - plain);
        plain = i + 1;
        switch (c) {
        case '"':
            out->append("\\\"");
            break;
        case '\\':
            out->append("\\\\");
            break;
        case '\n':
            out->append("\\n");
            break;
        case '\r':
            out->append("\\r");
            break;
        case '\t':
            out->append("\\t");
            break;
        default: {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out->append(escape);
        }
        }
    }
    out->append(text, plain, text.size() - plain);
    out->push_back('"');
}

void JsonWriter::appendNumber(std::string* out, double value)
{
    // JSON has no NaN or infinity; both become 0.
    if (!std::isfinite(value))
        value = 0;
    // std::to_chars ignores the C locale, whose decimal separator may be a comma.
    char buffer[400];
    // Whole values below 1e15 get no decimals, others two: 12 stays 12, 0.126 becomes 0.13.
    const int decimals = value == std::floor(value) && std::fabs(value) < 1e15 ? 0 : 2;
    const std::to_chars_result written
        = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    // The largest double needs 309 digits, sign, point and two decimals, so 400 bytes hold it.
    out->append(buffer, written.ptr);
}

} // namespace aiservice
