#ifndef RECORDINGPDFDOCUMENT_H
#define RECORDINGPDFDOCUMENT_H

#include "inpdfdocument.h"
#include "recordingoutlinemanager.h"

#include <QString>

// A host document over a file path with a recording outline; it can also play a
// document that offers no outline manager.
class RecordingPdfDocument : public INPdfDocument {
public:
    explicit RecordingPdfDocument(const QString& path);
    virtual ~RecordingPdfDocument();

    INPdfOutlineManager* outlineManager() override;
    long filePath(BSTR* path) override;

    RecordingOutlineManager& outline() { return m_outline; }
    void setOutlineManagerAvailable(bool available) { m_outlineAvailable = available; }
    int filePathCalls() const { return m_filePathCalls; }

private:
    QString m_path;
    RecordingOutlineManager m_outline;
    bool m_outlineAvailable = true;
    int m_filePathCalls = 0;
};

#endif
