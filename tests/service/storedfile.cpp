/*
 * Asks the upload store for the path behind a file id, then reads that file from disk without a
 * request to the service.
 */
#include "storedfile.h"

#include "uploadstore.h"

#include <QFile>

QByteArray StoredFile::bytes(const aiservice::UploadStore& store, const QString& fileId)
{
    aiservice::UploadStore::StoredFile file;
    if (!store.findFile(fileId.toStdString(), &file))
        return "<missing>";
    QFile stored(QString::fromStdString(file.path));
    if (!stored.open(QIODevice::ReadOnly))
        return "<unreadable>";
    return stored.readAll();
}
