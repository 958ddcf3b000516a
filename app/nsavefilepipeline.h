#ifndef NSAVEFILEPIPELINE_H
#define NSAVEFILEPIPELINE_H

#include <qpdf/Pipeline.hh>

class QSaveFile;

// The end of a qpdf pipeline that streams into a QSaveFile, so that a PDF is
// written to a temporary file beside its target and renamed only when complete.
// A failed write throws, which stops QPDFWriter at once.
class NSaveFilePipeline : public Pipeline {
public:
    explicit NSaveFilePipeline(QSaveFile* file);

    void write(unsigned char const* data, size_t length) override;
    void finish() override;

private:
    QSaveFile* m_file;
};

#endif
