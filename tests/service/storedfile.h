#pragma once

#include <QByteArray>
#include <QString>

namespace aiservice {
class UploadStore;
}

// What the service keeps on disk for one file id, read straight from its data folder.
class StoredFile {
public:
    // The bytes, or "<missing>" / "<unreadable>" so that a comparison names the failure.
    static QByteArray bytes(const aiservice::UploadStore& store, const QString& fileId);
};
