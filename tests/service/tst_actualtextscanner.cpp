/*
 * Checks when the scanner reports that a replacement text ends with no font set. The table rows
 * hand it content streams and resource dictionaries as plain text, so they need no PDF. The last
 * test goes through a scanner built on a file path instead.
 */
#include "actualtextscanner.h"

#include <QtTest>

// Pages whose replacement texts end where no font is set must be read without font
// information, or poppler's word list crashes on them.
class TestActualTextScanner : public QObject {
    Q_OBJECT
private slots:
    void fontState_data();
    void fontState();
    void unreadableFileIsNotTrusted();
};

// Only F1 is declared here, so a content stream that selects F9 names a font the resources lack.
static const char* const kFonts = "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >>";

void TestActualTextScanner::fontState_data()
{
    QTest::addColumn<QString>("content");
    QTest::addColumn<QString>("resources");
    QTest::addColumn<bool>("withoutFont");

    QTest::newRow("no replacement text") << "BT /F1 12 Tf (Hi) Tj ET" << kFonts << false;
    // The first Tf stands outside q and Q, so F1 at 12 is in force again after Q, when EMC is
    // reached.
    QTest::newRow("font set before the sequence")
        << "BT /F1 12 Tf (A) Tj ET /Span << /ActualText (x) >> BDC q BT /F1 9 Tf (x) Tj ET Q EMC" << kFonts << false;
    // Q drops the font chosen after q, leaving none at EMC; the Tf that follows comes too late to
    // matter.
    QTest::newRow("font only inside q Q") // an emoji drawn in its own colour
        << "/Span << /ActualText (x) >> BDC q BT /F1 9 Tf (x) Tj ET Q EMC BT /F1 12 Tf (A) Tj ET" << kFonts << true;
    QTest::newRow("font the resources lack")
        << "BT /F9 12 Tf ET /Span << /ActualText (x) >> BDC EMC" << kFonts << true;
    QTest::newRow("other marked content") << "/Span << /Lang (en) >> BDC EMC /Artifact BMC EMC" << kFonts << false;
    // BDC names a property list here, so the ActualText is found only by looking up P1 in the
    // resources.
    QTest::newRow("properties by name")
        << "/Span /P1 BDC EMC"
        << "<< /Properties << /P1 << /ActualText (x) >> >> >>" << true;
}

void TestActualTextScanner::fontState()
{
    QFETCH(QString, content);
    QFETCH(QString, resources);
    QFETCH(bool, withoutFont);
    QCOMPARE(aiservice::ActualTextScanner::contentEndsWithoutFont(content.toStdString(), resources.toStdString()),
             withoutFont);
}

void TestActualTextScanner::unreadableFileIsNotTrusted()
{
    aiservice::ActualTextScanner scanner("/nonexistent/file.pdf");
    // A file that cannot be read gets the cautious answer, the one that has a page read without
    // font information.
    QVERIFY(scanner.endsWithoutFont(0));
}

QTEST_APPLESS_MAIN(TestActualTextScanner)
#include "tst_actualtextscanner.moc"
