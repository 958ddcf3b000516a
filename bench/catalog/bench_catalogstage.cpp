// The catalog stage, from the downloaded ndc text to the catalog, at 10^5 headings:
// time and peak memory per heading of the one-pass reader against QJsonDocument, and the
// time of QJsonDocument's parse alone, in interleaved rounds of fresh processes.
//
//   bench_catalogstage [--headings N] [--rounds R]     the table (defaults 99999, 5)
//   bench_catalogstage --mode reader|qjson|parse|read ...   one measurement:
//       "seconds peak-KiB text-bytes parse-seconds" (read: the reader alone, without the generator)

#include "catalog/npdfaibmcataloggenerator.h"
#include "catalog/npdfaibmndcreader.h"

#include "benchtools.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QProcess>

#include <cstdio>
#include <vector>

namespace {

const int kLevels = 3;
const int kBodyBlocksPerHeading = 2;
const int kPages = 400;

// A document as the service writes it: every block with its type, box and runs with
// font size and weight; kLevels levels of headings interleaved by id, body text between.
QByteArray ndcText(int headings, QJsonArray* formatting)
{
    QByteArray text;
    // A heading with its two body blocks takes somewhat under 700 bytes, so appending should not
    // have to move the buffer.
    text.reserve(headings * 700 + kPages * 80);
    text += R"({"version":"1.0.0","doc":{"prop":{"page_props":[)";
    for (int p = 0; p < kPages; ++p)
        text += (p ? "," : "") + QByteArray(R"({"size":{"width":11906,"height":16838},"rotate":0,"page_index":)")
            + QByteArray::number(p) + "}";
    text += R"(]},"tree":{"blocks":[)";
    QJsonArray ids[kLevels];
    int id = 0;
    for (int h = 0; h < headings; ++h) {
        const int level = h % kLevels;
        // Spreads the headings evenly and in order over pages 0 to 399: heading 50000 of 99999
        // falls on page 200. The product is taken in 64 bits because large heading counts times
        // kPages would overflow an int.
        const int page = int(qint64(h) * kPages / headings);
        // Block 0 is the heading, the rest its body. The id runs on across headings, so heading h
        // has id 3h: heading 5 is block 15 and, as 5 % 3 is 2, goes under catalog_h3.
        for (int b = 0; b <= kBodyBlocksPerHeading; ++b, ++id) {
            const bool heading = b == 0;
            if (heading)
                ids[level].append(QString::number(id));
            // The pieces are joined without JSON escaping, so the sample texts must stay free of
            // quotes and backslashes.
            text += (id ? "," : "") + QByteArray(R"({"id":")") + QByteArray::number(id)
                + R"(","type":"paragraph","page_index":)" + QByteArray::number(page) + R"(,"bounding_box":{"x1":1440,"y1":)"
                + QByteArray::number(2000 + 300 * b) + R"(,"x2":10466,"y2":)" + QByteArray::number(2240 + 300 * b)
                + R"(},"runs":[{"text":")"
                + (heading ? "Section " + QByteArray::number(h) + " of the manual"
                           : QByteArray("Body text of the section, a line or two of it as a real page has."))
                + R"(","font_size":)" + (heading ? "14" : "10") + R"(,"bold":)" + (heading ? "true" : "false") + "}]}";
        }
    }
    text += "]}}}";
    // With three levels and three blocks a heading, catalog_h1 lists 0, 9, 18 and so on, in
    // ascending order.
    for (int level = 0; level < kLevels; ++level)
        formatting->append(QJsonObject { { "tag_code", QStringLiteral("catalog_h%1").arg(level + 1) }, { "ids", ids[level] } });
    return text;
}

// Takes one measurement in this process and prints it as a line for main() to split. A result of 1
// makes the run that started it give up.
int measure(const QString& mode, int headings)
{
    QJsonArray formatting;
    const QByteArray text = ndcText(headings, &formatting);
    // Read after the text is built, so that its memory counts as part of the baseline. The peak
    // must be reset as well, or it could still reflect the building of the text.
    const qint64 before = benchtools::statusKiB("VmRSS");
    if (!benchtools::resetPeak())
        return 1;
    QElapsedTimer timer;
    timer.start();
    int items = 0;
    double parsedSeconds = 0;
    // The document is destroyed at the end of this branch, before the clock is read, so the time
    // includes freeing it.
    if (mode == QLatin1String("parse")) {
        const QJsonDocument document = QJsonDocument::fromJson(text);
        items = document.object().isEmpty() ? 0 : 1;
    } else if (mode == QLatin1String("read")) {
        const QSet<QString> headings = NPdfAIBMCatalogGenerator::headingIds(formatting);
        items = NPdfAIBMNdcReader::read(text, &headings).isEmpty() ? 0 : 1;
    } else {
        // As the module reads it: the blocks of the headings only, whose ids the fetcher
        // lets go once the document is read.
        QJsonObject ndc;
        if (mode == QLatin1String("reader")) {
            const QSet<QString> headings = NPdfAIBMCatalogGenerator::headingIds(formatting);
            ndc = NPdfAIBMNdcReader::read(text, &headings);
        } else {
            ndc = QJsonDocument::fromJson(text).object();
        }
        // Covers collecting the heading ids too in reader mode. The parse and read modes leave
        // this at 0.
        parsedSeconds = timer.nsecsElapsed() / 1e9;
        NPdfAIBMCatalogGenerator generator;
        const QJsonObject catalog = generator.generateCatalog(ndc, formatting);
        items = catalog.value(QLatin1String("catalog")).toArray().size();
    }
    const double seconds = timer.nsecsElapsed() / 1e9;
    const qint64 peak = benchtools::statusKiB("VmHWM");
    // An empty result counts as a failure, so a reader or generator that produced nothing cannot
    // pass for a fast one.
    if (items == 0)
        return 1;
    // The order matters: main() takes time, peak and text size by position and ignores the fourth
    // field.
    std::printf("%.4f %lld %lld %.4f\n", seconds, peak - before, qint64(text.size()), parsedSeconds);
    return 0;
}

}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int headings = 99999; // the generator makes at most 100000 items
    int rounds = 5;
    QString mode;
    const QStringList args = app.arguments();
    // Options are taken in pairs: an unknown one is skipped with its value, and a last one without
    // a value is ignored.
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--headings"))
            headings = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--rounds"))
            rounds = qMax(1, args[i + 1].toInt());
        else if (args[i] == QLatin1String("--mode"))
            mode = args[i + 1];
    }
    // The children started below come in here. Without this return each would start children of
    // its own.
    if (!mode.isEmpty())
        return measure(mode, headings);

    const QStringList modes { QStringLiteral("reader"), QStringLiteral("qjson"), QStringLiteral("parse"),
        QStringLiteral("read") };
    QMap<QString, std::vector<double>> seconds;
    QMap<QString, std::vector<double>> peaks;
    double textBytes = 0;
    for (int round = 0; round < rounds; ++round) {
        // Running all modes in every round spreads a slow drift of the machine over all of them. A
        // fresh process for each keeps one mode's leftover heap out of the next one's figures.
        for (const QString& each : modes) {
            QProcess child;
            child.start(app.applicationFilePath(),
                { QStringLiteral("--mode"), each, QStringLiteral("--headings"), QString::number(headings) });
            // Waits without a time limit, since large documents can take long. One failed child
            // ends the whole run without a table.
            if (!child.waitForFinished(-1) || child.exitCode() != 0) {
                std::fprintf(stderr, "%s failed\n", qPrintable(each));
                return 1;
            }
            const QList<QByteArray> fields = child.readAllStandardOutput().trimmed().split(' ');
            seconds[each].push_back(fields.value(0).toDouble());
            peaks[each].push_back(fields.value(1).toDouble());
            // The text depends only on the heading count, so every child reports the same size and
            // the last value will do.
            textBytes = fields.value(2).toDouble();
        }
    }
    // The divisor of the ratio column, so the row for the parse alone shows 1.00.
    const double parseSeconds = benchtools::median(seconds[QStringLiteral("parse")]);
    std::printf("%d headings, ndc text %.1f MB (%.0f bytes a heading), %d rounds\n", headings, textBytes / 1e6,
        textBytes / headings, rounds);
    std::printf("| stage | time | time / QJsonDocument parse alone | peak above the text | per heading |\n");
    std::printf("|---|---|---|---|---|\n");
    const QMap<QString, const char*> names { { QStringLiteral("reader"), "one-pass reader + generator" },
        { QStringLiteral("qjson"), "QJsonDocument + generator" }, { QStringLiteral("parse"), "QJsonDocument parse alone" },
        { QStringLiteral("read"), "one-pass reader alone" } };
    // Goes through the list, not the maps, whose sorted keys would change the order of the rows.
    // Time and peak are separate medians and may come from different rounds.
    for (const QString& each : modes) {
        const double time = benchtools::median(seconds[each]);
        const double peakKiB = benchtools::median(peaks[each]);
        std::printf("| %s | %.3f s | %.2f | %.1f MiB | %.2f KiB |\n", names.value(each), time, time / parseSeconds,
            peakKiB / 1024, peakKiB / headings);
    }
    return 0;
}
