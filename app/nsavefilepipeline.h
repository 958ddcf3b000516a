#ifndef NSAVEFILEPIPELINE_H
#define NSAVEFILEPIPELINE_H

#include <QString>

#include <qpdf/Pipeline.hh>

#include <functional>

class QFileDevice;

// The end of a qpdf pipeline that streams into a file device. The first failed
// write, or a write after the stop predicate turned true, throws to end
// QPDFWriter::write() early; the failure is kept for errorString(), and from then
// on data is dropped without throwing again. finish() never throws: QPDFWriter
// calls it from a destructor, where an exception would end the process.
class NSaveFilePipeline : public Pipeline {
public:
    explicit NSaveFilePipeline(QFileDevice* file);

    // Asked before every write; true makes the write fail as stopped.
    void setStopPredicate(std::function<bool()> shouldStop) { m_shouldStop = std::move(shouldStop); }
    // Told the bytes written so far, about every megabyte.
    void setProgressHandler(std::function<void(qint64 bytes)> handler) { m_progress = std::move(handler); }

    void write(unsigned char const* data, size_t length) override;
    void finish() override;

    bool failed() const { return m_failed; }
    bool stopped() const { return m_stopped; }
    QString errorString() const { return m_error; }
    qint64 bytesWritten() const { return m_written; }

private:
    void fail(const QString& message);
    QString reasonOf(int error) const;

    QFileDevice* m_file;
    std::function<bool()> m_shouldStop;
    std::function<void(qint64)> m_progress;
    qint64 m_written = 0;
    qint64 m_reported = 0;
    bool m_failed = false;
    bool m_stopped = false;
    QString m_error;
};

#endif
