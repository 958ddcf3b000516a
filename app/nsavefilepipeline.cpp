#include "nsavefilepipeline.h"

#include <QFileDevice>

#include <stdexcept>

NSaveFilePipeline::NSaveFilePipeline(QFileDevice* file)
    : Pipeline("qsavefile", nullptr)
    , m_file(file)
{
}

void NSaveFilePipeline::write(unsigned char const* data, size_t length)
{
    while (length > 0) {
        const qint64 written = m_file->write(reinterpret_cast<const char*>(data), qint64(length));
        if (written <= 0)
            throw std::runtime_error(m_file->errorString().toStdString());
        data += written;
        length -= size_t(written);
    }
}

void NSaveFilePipeline::finish()
{
    if (!m_file->flush())
        throw std::runtime_error(m_file->errorString().toStdString());
}
