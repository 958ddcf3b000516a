#pragma once

#include "serviceerror.h"

#include <QJsonValue>

#include <cstddef>
#include <string>

namespace aiservice {

// The JSON body of an upload part, read in place: of its top-level keys "upload_id",
// "chunk_number" and "data" are kept, everything else is checked and passed over. The
// Base64 text of "data", nearly all of a part, is never copied: data() points into the body.
class UploadPartBody {
public:
    // Reads body, which it changes (escaped strings are unescaped where they are) and which
    // must outlive data(). Fails with a 400 when the body is not one JSON object.
    ServiceError parse(std::string& body);

    // Strings are scanned sixteen bytes at a time in aligned loads, which may reach up to
    // this many bytes past the body's end: a body with less room behind it is moved first.
    static const size_t kSlack = 16;

    // The values of the keys; undefined where the key is missing.
    const QJsonValue& uploadId() const { return m_uploadId; }
    const QJsonValue& chunkNumber() const { return m_chunkNumber; }
    bool hasDataString() const { return m_data != nullptr; }
    const char* data() const { return m_data; }
    size_t dataSize() const { return m_dataSize; }

private:
    friend struct UploadPartBodyHandler;
    QJsonValue m_uploadId { QJsonValue::Undefined };
    QJsonValue m_chunkNumber { QJsonValue::Undefined };
    const char* m_data = nullptr;
    size_t m_dataSize = 0;
};

} // namespace aiservice
