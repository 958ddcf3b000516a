/*
 * Gives the module a file path as a newly allocated string, null for a null path, and a recording
 * outline that can be withheld.
 */
#include "recordingpdfdocument.h"

RecordingPdfDocument::RecordingPdfDocument(const QString& path)
    : m_path(path)
{
}

RecordingPdfDocument::~RecordingPdfDocument() = default;

INPdfOutlineManager* RecordingPdfDocument::outlineManager()
{
    return m_outlineAvailable ? &m_outline : nullptr;
}

long RecordingPdfDocument::filePath(BSTR* path)
{
    ++m_filePathCalls;
    if (!path)
        return -1;
    const NWString text = toWideString(m_path);
    *path = m_path.isNull() ? nullptr : SysAllocString(text.c_str());
    return 0;
}
