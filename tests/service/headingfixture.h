#pragma once

#include "testpdfwriter.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QTemporaryDir>

// Runs the service's recognition on small PDFs from the test-PDF writer and lists the
// headings it finds, for the tests of the heading detection.
class HeadingFixture {
public:
    using Headings = QList<QPair<QString, int>>;

    // The headings of the document, in reading order, with their levels; one entry
    // "error: ..." with level -1 where the recognition fails.
    Headings headings(const testpdf::TestPdfWriter& pdf);

    // One of the few lines of body text the fixtures repeat.
    static const char* bodyLine(int index);

    // Lines of body text from `top` down, 12 pt apart.
    static void addBody(testpdf::Page& page, double top, int lines, testpdf::Font font = testpdf::Font::Times,
                        double x = 72);

private:
    QTemporaryDir m_dir;
    int m_files = 0;
};
