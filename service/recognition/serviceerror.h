#pragma once

#include <string>

namespace aiservice {

// A failure answered to the client: the HTTP status, the service's own error code and a
// message a person can act on. Codes are the status times 100 plus a running number, so a
// client that only looks at the code still sees the class of the failure.
struct ServiceError {
    int status = 0; // 0: no error
    int code = 0;
    std::string message;

    explicit operator bool() const { return status != 0; }

    static ServiceError make(int status, int code, std::string message)
    {
        return ServiceError{status, code, std::move(message)};
    }
};

namespace errors {
enum Code {
    BadRequest = 40001,        // body is not a JSON object, or a field is missing or mistyped
    BadFileName = 40002,
    BadDigest = 40003,         // md5 is not 32 lower-case hex digits
    BadSize = 40004,
    BadBase64 = 40005,
    ChunkTooLarge = 40006,     // a part longer than the chunk size or past the announced size
    BadFormatType = 40007,
    MalformedRequest = 40008,  // not HTTP/1.1 as it is written: a broken request line, header or chunk
    Unauthorized = 40101,      // the service's bearer token is missing or wrong
    ForeignHost = 40301,       // Host names another site (DNS rebinding)
    CrossSiteRequest = 40302,  // an Origin of another site
    NotFound = 40400,          // no such API path
    UnknownUpload = 40401,
    UnknownFile = 40402,
    UnknownDocument = 40403,
    MethodNotAllowed = 40500,
    HeadTooSlow = 40801,       // the request line and headers did not all arrive in time
    BodyTooSlow = 40802,       // the body came slower than the least rate the service waits for
    PartOutOfOrder = 40901,
    PartConflict = 40902,      // a repeated part number with other bytes
    UploadTooLarge = 41301,
    NotPdf = 41501,
    NotJson = 41502,           // a request body sent as anything but application/json
    SizeMismatch = 42201,
    DigestMismatch = 42202,
    EncryptedPdf = 42203,
    UnreadablePdf = 42204,
    NoText = 42205,            // a PDF without any text to find headings in
    TooManyPages = 42206,      // more pages than --max-pages
    TooMuchDecompressed = 42207, // streams that unpack to more than --max-decompressed bytes
    MemoryLimit = 42208,       // the recognition needed more than --max-memory
    TimeLimit = 42209,         // the recognition took longer than --max-seconds
    RecognitionCrashed = 42210, // the recognition process ended abnormally
    TooManyUploads = 42901,
    HeadersTooLarge = 43101,   // request line and headers longer than the service reads
    TooManyHeaders = 43102,
    ClientGone = 49901,        // the client closed its connection; its recognition was cancelled (logged only)
    Internal = 50001,
    Busy = 50301,              // every worker busy and the queue full; try again after Retry-After
    Stopping = 50302,          // the service is shutting down
    TooManyConnections = 50303, // the service's cap on open connections is reached
    StillRecognising = 50304,  // the recognition outlasted the request's wait; ask again, it goes on
    InsufficientStorage = 50701, // the disk or the service's quota is full; nothing was kept
};
} // namespace errors

} // namespace aiservice
