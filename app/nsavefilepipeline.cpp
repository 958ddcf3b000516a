#include "nsavefilepipeline.h"

#include <QFileDevice>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace {
const qint64 kProgressStep = 1 << 20;
}

NSaveFilePipeline::NSaveFilePipeline(QFileDevice* file)
    : Pipeline("qfiledevice", nullptr)
    , m_file(file)
{
}

void NSaveFilePipeline::fail(const QString& message)
{
    m_failed = true;
    m_error = message;
    // Never while an exception is already on its way: that would end the process.
    if (std::uncaught_exceptions() == 0)
        throw std::runtime_error(message.toStdString());
}

void NSaveFilePipeline::write(unsigned char const* data, size_t length)
{
    if (m_failed)
        return;
    if (m_shouldStop && m_shouldStop()) {
        m_stopped = true;
        fail(QStringLiteral("stopped"));
        return;
    }
    while (length > 0) {
        errno = 0;
        const qint64 written = m_file->write(reinterpret_cast<const char*>(data), qint64(length));
        if (written <= 0) {
            fail(reasonOf(errno));
            return;
        }
        data += written;
        length -= size_t(written);
        m_written += written;
    }
    if (m_progress && m_written - m_reported >= kProgressStep) {
        m_reported = m_written;
        m_progress(m_written);
    }
}

void NSaveFilePipeline::finish()
{
    if (m_failed)
        return;
    errno = 0;
    if (!m_file->flush()) {
        m_failed = true;
        m_error = reasonOf(errno);
    }
}

QString NSaveFilePipeline::reasonOf(int error) const
{
    // The device's own text is often "Unknown error"; the system's says what
    // happened (no space left, a broken pipe).
    return error != 0 ? QString::fromLocal8Bit(std::strerror(error)) : m_file->errorString();
}
