/*
 * Writes a generated PDF to a temporary folder, runs the recognizer over it and keeps the blocks
 * that were given a heading level, each paired with its text.
 */
#include "headingfixture.h"

#include "recognizer.h"

static const char* const kBody[] = {
    "Body text is set in a smaller size and makes up most of the page,",
    "so that the detector can tell the size of the body from the headings",
    "that stand out of it by their size or by their weight on the page.",
};

const char* HeadingFixture::bodyLine(int index)
{
    return kBody[index % 3];
}

void HeadingFixture::addBody(testpdf::Page& page, double top, int lines, testpdf::Font font, double x)
{
    // With top 100 and three lines, the lines land at 100, 112 and 124, all at size 10.
    for (int i = 0; i < lines; ++i)
        page.lines.push_back({x, top + 12.0 * i, 10, font, bodyLine(i)});
}

HeadingFixture::Headings HeadingFixture::headings(const testpdf::TestPdfWriter& pdf)
{
    // The counter gives each call a name of its own, doc1.pdf, doc2.pdf and so on, so one fixture
    // can serve several documents.
    const QString path = m_dir.filePath(QStringLiteral("doc%1.pdf").arg(++m_files));
    std::string error;
    if (!pdf.write(path.toStdString(), &error))
        qFatal("cannot write %s: %s", qPrintable(path), error.c_str());
    aiservice::DocumentText document;
    std::vector<int> levels;
    const aiservice::ServiceError failure =
        aiservice::Recognizer(2, aiservice::NdcLayout::Wrapped).analyse(path.toStdString(), &document, &levels);
    Headings out;
    if (failure)
        return {{QString::fromStdString("error: " + failure.message), -1}};
    // The levels run parallel to the document's blocks, so one index serves both; a level of 0 or
    // less marks a block that is no heading.
    for (size_t i = 0; i < levels.size(); ++i)
        if (levels[i] > 0)
            out.append({QString::fromStdString(document.blocks[i].text()), levels[i]});
    return out;
}
