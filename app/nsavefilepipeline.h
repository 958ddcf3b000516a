#ifndef NSAVEFILEPIPELINE_H
#define NSAVEFILEPIPELINE_H

#include <qpdf/Pipeline.hh>

class QFileDevice;

// The end of a qpdf pipeline that streams into a file device: a QSaveFile, so that
// a PDF is written to a temporary file beside its target and renamed only when
// complete, or a plain QFile for a target that is a device or a pipe. A failed
// write throws, which stops QPDFWriter at once.
class NSaveFilePipeline : public Pipeline {
public:
    explicit NSaveFilePipeline(QFileDevice* file);

    void write(unsigned char const* data, size_t length) override;
    void finish() override;

private:
    QFileDevice* m_file;
};

#endif
