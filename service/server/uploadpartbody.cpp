#include "uploadpartbody.h"

// Every x86-64 processor has SSE2: strings are then scanned sixteen bytes at a time.
#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/encodings.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>

#include <QString>

namespace aiservice {

namespace {

    struct Discard {
        typedef char Ch;
        void Put(char) { }
    };

    bool isValidUtf8(const char* text, size_t size)
    {
        rapidjson::MemoryStream in(text, size);
        Discard out;
        while (in.Tell() < size) {
            if (!rapidjson::UTF8<>::Validate(in, out))
                return false;
        }
        return true;
    }

} // namespace

// Keeps the three values at the top level; nested objects and arrays only change the depth.
struct UploadPartBodyHandler
    : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, UploadPartBodyHandler> {
    enum class Field { Other, UploadId, ChunkNumber, Data };

    explicit UploadPartBodyHandler(UploadPartBody& body)
        : part(body)
    {
    }

    // A value other than a string or a number at the top level.
    bool Default() { return set(QJsonValue(QJsonValue::Null)); }
    bool Int(int value) { return set(QJsonValue(double(value))); }
    bool Uint(unsigned value) { return set(QJsonValue(double(value))); }
    bool Int64(int64_t value) { return set(QJsonValue(double(value))); }
    bool Uint64(uint64_t value) { return set(QJsonValue(double(value))); }
    bool Double(double value) { return set(QJsonValue(value)); }
    bool String(const char* text, rapidjson::SizeType size, bool)
    {
        if (depth == 1 && field == Field::Data) {
            // Base64 decoding refuses anything outside its alphabet, so the text needs no
            // check of its own here.
            part.m_data = text;
            part.m_dataSize = size;
            return true;
        }
        if (!isValidUtf8(text, size))
            return false;
        if (depth == 1 && (field == Field::UploadId || field == Field::ChunkNumber))
            return set(QJsonValue(QString::fromUtf8(text, int(size))));
        return true;
    }
    bool Key(const char* text, rapidjson::SizeType size, bool)
    {
        if (!isValidUtf8(text, size))
            return false;
        if (depth != 1)
            return true;
        const std::string name(text, size);
        field = name == "upload_id"  ? Field::UploadId
            : name == "chunk_number" ? Field::ChunkNumber
            : name == "data"         ? Field::Data
                                     : Field::Other;
        return true;
    }
    // The reader recurses into nested values: refusing to go deeper than Qt's JSON parser
    // does bounds its stack.
    static const int kMaxDepth = 1024;

    bool StartObject()
    {
        if (depth == 0)
            sawObject = true;
        else
            set(QJsonValue(QJsonValue::Object));
        ++depth;
        return sawObject && depth <= kMaxDepth;
    }
    bool EndObject(rapidjson::SizeType) { return --depth >= 0; }
    bool StartArray()
    {
        if (depth == 0)
            return false;
        set(QJsonValue(QJsonValue::Array));
        ++depth;
        return depth <= kMaxDepth;
    }
    bool EndArray(rapidjson::SizeType) { return --depth >= 0; }

    bool set(const QJsonValue& value)
    {
        if (depth != 1)
            return true;
        switch (field) {
        case Field::UploadId:
            part.m_uploadId = value;
            break;
        case Field::ChunkNumber:
            part.m_chunkNumber = value;
            break;
        case Field::Data:
            // The last value of a repeated key counts, as with the Qt classes.
            part.m_data = nullptr;
            part.m_dataSize = 0;
            break;
        case Field::Other:
            break;
        }
        return true;
    }

    UploadPartBody& part;
    int depth = 0;
    Field field = Field::Other;
    bool sawObject = false;
};

ServiceError UploadPartBody::parse(std::string& body)
{
    *this = UploadPartBody();
    if (body.capacity() < body.size() + kSlack)
        body.reserve(body.size() + kSlack);
    UploadPartBodyHandler handler(*this);
    rapidjson::InsituStringStream in(&body[0]);
    rapidjson::Reader reader;
    // In place, the reader needs no stack of its own for strings.
    const auto result = reader.Parse<rapidjson::kParseInsituFlag>(in, handler);
    // The reader stops at the first zero byte; one inside the body is not JSON.
    if (result.IsError() || !handler.sawObject || in.Tell() != body.size()) {
        *this = UploadPartBody();
        return ServiceError::make(
            400, errors::BadRequest, "the request body must be a JSON object");
    }
    return ServiceError();
}

} // namespace aiservice
