// Fuzz target: PDF bytes -> the reference service's text extraction with MuPDF and its
// heading detection, and the ndc document and formatting data it writes of them.
//
// Input: the bytes of a PDF file. Seeds: PDFs from the test-PDF writer (see
// fuzz/seedwriter.cpp). Whatever the bytes, the recognizer answers with an error or with
// a JSON ndc document and a JSON array of formatting data, and every heading level it
// gives is 0 to 5.

#include "recognizer.h"
#include "serversettings.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
QTemporaryDir* g_dir = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_dir = new QTemporaryDir;
    // The folder outlives every input; it goes when the process exits normally.
    std::atexit([] { delete g_dir; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString path = g_dir->filePath(QStringLiteral("input.pdf"));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            std::abort();
        file.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    const aiservice::Recognizer recognizer(1, aiservice::NdcLayout::Plain);
    aiservice::DocumentText document;
    std::vector<int> levels;
    if (!recognizer.analyse(path.toStdString(), &document, &levels)) {
        for (int level : levels) {
            if (level < 0 || level > 5)
                std::abort();
        }
    }
    aiservice::Recognizer::Result result;
    if (recognizer.recognize(path.toStdString(), &result))
        return 0;
    QJsonParseError error;
    if (!QJsonDocument::fromJson(QByteArray::fromStdString(result.ndc), &error).isObject())
        std::abort();
    if (!QJsonDocument::fromJson(QByteArray::fromStdString(result.formattingData), &error).isArray())
        std::abort();
    if (result.headingCount > result.blockCount)
        std::abort();
    return 0;
}
