/*
 * Implements three commands that turn JSON files into a catalog, write that catalog into a copy of
 * a PDF, and list a PDF's outline. catalog and apply share generateFrom, which reads both JSON
 * files and runs the generator, so they fail with the same messages and exit statuses. apply then
 * passes the result to the saver, which works on the opened document, and saves to the output path
 * only as its last step. outline reads the entries once and flattens the tree into lines or a JSON
 * array.
 */
#include "npdfofflinecommands.h"

#include "catalog/npdfaibmcataloggenerator.h"
#include "catalog/npdfaibmcatalogresultsaver.h"
#include "npdfdocument.h"
#include "nxloggerlite.h"

#include <QCommandLineOption>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMap>

#include <cmath>

namespace {
const QString outputOption = QStringLiteral("output");
const QString jsonOption = QStringLiteral("json");
const QString replaceOption = QStringLiteral("replace");

// Gives at most two decimals with trailing zeros cut: 72.50 becomes 72.5, and 100.00 loses its
// zeros up to the point and then the point, leaving 100. A value such as -0.001 rounds to -0.00,
// is cut to -0 and comes out as 0. A coordinate that is NaN or infinite prints as a dash, so the
// column is still filled.
QString formatCoordinate(double value)
{
    if (!std::isfinite(value))
        return QStringLiteral("-");
    QString text = QString::number(value, 'f', 2);
    while (text.endsWith(QLatin1Char('0')))
        text.chop(1);
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text == QLatin1String("-0") ? QStringLiteral("0") : text;
}

// Tabs and line breaks in a title would break the one-item-a-line listing.
QString printableTitle(const QString& title)
{
    QString text = title;
    for (QChar& c : text) {
        // Replaces one character by one, so the title keeps its length.
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char(' ');
    }
    return text;
}

// Writes each entry before its children, so the depth column and the order of lines are enough to
// rebuild the tree. Page indexes count from 0 and are printed from 1: index 0 shows as page 1, a
// negative index as a dash.
void appendText(const std::vector<NPdfOutlineReader::Entry>& items, int depth, QString& text)
{
    for (const NPdfOutlineReader::Entry& item : items) {
        const NPdfOutlineReader::Destination& dest = item.destination;
        text += QString::number(depth) + QLatin1Char('\t') + printableTitle(item.title) + QLatin1Char('\t')
            + (dest.pageIndex >= 0 ? QString::number(dest.pageIndex + 1) : QStringLiteral("-")) + QLatin1Char('\t')
            + formatCoordinate(dest.x) + QLatin1Char('\t') + formatCoordinate(dest.y) + QLatin1Char('\n');
        appendText(item.children, depth + 1, text);
    }
}

// JSON has no notation for NaN or infinity, so a coordinate that is not finite becomes an explicit
// null.
QJsonValue jsonNumber(double value)
{
    return std::isfinite(value) ? QJsonValue(value) : QJsonValue(QJsonValue::Null);
}

// Produces one flat array in the same order as the text listing; children follow their parent with
// a larger depth instead of being nested in it. Titles go in unchanged, since JSON escapes control
// characters itself.
void appendJson(const std::vector<NPdfOutlineReader::Entry>& items, int depth, QJsonArray& array)
{
    for (const NPdfOutlineReader::Entry& item : items) {
        const NPdfOutlineReader::Destination& dest = item.destination;
        QJsonObject object;
        object.insert(QStringLiteral("depth"), depth);
        object.insert(QStringLiteral("title"), item.title);
        // A default QJsonValue is null, not undefined, so the key stays in the object and every
        // entry has the same set of keys.
        object.insert(QStringLiteral("page"), dest.pageIndex >= 0 ? QJsonValue(dest.pageIndex + 1) : QJsonValue());
        object.insert(QStringLiteral("fit"), dest.fit.isEmpty() ? QJsonValue() : QJsonValue(dest.fit));
        object.insert(QStringLiteral("x"), jsonNumber(dest.x));
        object.insert(QStringLiteral("y"), jsonNumber(dest.y));
        array.append(object);
        appendJson(item.children, depth + 1, array);
    }
}
}

void NPdfOfflineCommands::registerCommands(NPdfCommandDispatcher& dispatcher)
{
    dispatcher.addOption(QCommandLineOption({ QStringLiteral("o"), outputOption },
        QStringLiteral("Write the bookmarked PDF to FILE (default: INPUT-bookmarked.pdf)."), QStringLiteral("FILE")));
    dispatcher.addOption(QCommandLineOption(jsonOption, QStringLiteral("outline: print JSON instead of lines.")));
    dispatcher.addOption(QCommandLineOption(replaceOption,
        QStringLiteral("Drop the document's old bookmarks first, keep only the new ones.")));
    dispatcher.addCommand(QStringLiteral("catalog"), QStringLiteral("catalog NDC.json FORMATTING.json"),
        QStringLiteral("print the catalog the module makes of an ndc document (JSON)"), {}, &NPdfOfflineCommands::catalog);
    dispatcher.addCommand(QStringLiteral("apply"), QStringLiteral("apply INPUT.pdf NDC.json FORMATTING.json [-o OUTPUT.pdf] [--replace]"),
        QStringLiteral("append that catalog to the outline of a copy of INPUT"), { outputOption, replaceOption },
        &NPdfOfflineCommands::apply);
    dispatcher.addCommand(QStringLiteral("outline"), QStringLiteral("outline FILE.pdf [--json]"),
        QStringLiteral("print a PDF's outline: depth, title, page, x, y"), { jsonOption }, &NPdfOfflineCommands::outline);
}

QString NPdfOfflineCommands::defaultOutputPath(const QString& input)
{
    // Keeps the extension as the user spelled it: Report.PDF becomes Report-bookmarked.PDF, while
    // a name without it, such as scan, becomes scan-bookmarked.pdf. The result always differs from
    // the input.
    if (input.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive))
        return input.left(input.size() - 4) + QStringLiteral("-bookmarked") + input.right(4);
    return input + QStringLiteral("-bookmarked.pdf");
}

QJsonArray NPdfOfflineCommands::formattingData(const QJsonDocument& document)
{
    // Takes either a bare array or an object that holds one under formatting_data. Anything else
    // yields an empty array and no error here, leaving the generator to deal with it.
    if (document.isArray())
        return document.array();
    return document.object().value(QStringLiteral("formatting_data")).toArray();
}

QString NPdfOfflineCommands::outlineText(const std::vector<NPdfOutlineReader::Entry>& items)
{
    QString text;
    // Top-level entries have depth 1.
    appendText(items, 1, text);
    return text;
}

QJsonArray NPdfOfflineCommands::outlineJson(const std::vector<NPdfOutlineReader::Entry>& items)
{
    QJsonArray array;
    appendJson(items, 1, array);
    return array;
}

bool NPdfOfflineCommands::readJson(const NPdfCommandDispatcher::Invocation& invocation, const QString& path,
    QJsonDocument* document)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        invocation.error(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
        return false;
    }
    QJsonParseError parseError;
    *document = QJsonDocument::fromJson(file.readAll(), &parseError);
    // An empty file ends here too, as Qt reports it as a parse error.
    if (parseError.error != QJsonParseError::NoError) {
        invocation.error(QStringLiteral("cannot read %1: not JSON (%2 at offset %3)")
                             .arg(path, parseError.errorString())
                             .arg(parseError.offset));
        return false;
    }
    return true;
}

// Runs the generator with a temporary log handler, so that the reason for an empty result can be
// shown to the user. Each matching line overwrites the one before, which leaves the last one in
// logLine; if the module logs nothing, logLine keeps what the caller put there.
QJsonObject NPdfOfflineCommands::generate(const QJsonObject& ndc, const QJsonArray& formatting, QString* logLine)
{
    const QString module = QStringLiteral("npdfaibookmark");
    const int handler = NxLoggerLite::addHandler([&](const QString& from, const QString& message) {
        if (from == module)
            *logLine = message;
    });
    NPdfAIBMCatalogGenerator generator;
    const QJsonObject result = generator.generateCatalog(ndc, formatting);
    // The handler refers to this function's locals, so it has to be removed before they go out of
    // scope.
    NxLoggerLite::removeHandler(handler);
    return result;
}

// Returns an exit status and reports the error itself, so callers only pass a failure on. Input
// that cannot be read or parsed gives ExitFileError, an empty result object ExitFailed.
int NPdfOfflineCommands::generateFrom(const NPdfCommandDispatcher::Invocation& invocation, const QString& ndcPath,
    const QString& formattingPath, QJsonObject* result)
{
    QJsonDocument ndc;
    QJsonDocument formatting;
    // The second file is not read when the first fails, so the user sees one error at a time.
    if (!readJson(invocation, ndcPath, &ndc) || !readJson(invocation, formattingPath, &formatting))
        return NPdfCommandDispatcher::ExitFileError;
    if (!ndc.isObject()) {
        invocation.error(QStringLiteral("cannot read %1: not a JSON object").arg(ndcPath));
        return NPdfCommandDispatcher::ExitFileError;
    }
    QString logLine;
    *result = generate(ndc.object(), formattingData(formatting), &logLine);
    if (result->isEmpty()) {
        invocation.error(QStringLiteral("no catalog: %1").arg(logLine.isEmpty() ? QStringLiteral("empty result") : logLine));
        return NPdfCommandDispatcher::ExitFailed;
    }
    return NPdfCommandDispatcher::ExitSuccess;
}

int NPdfOfflineCommands::catalog(const NPdfCommandDispatcher::Invocation& invocation)
{
    if (invocation.arguments.size() != 2) {
        invocation.error(QStringLiteral("catalog takes NDC.json and FORMATTING.json"));
        return NPdfCommandDispatcher::ExitUsage;
    }
    QJsonObject result;
    const int status = generateFrom(invocation, invocation.arguments.at(0), invocation.arguments.at(1), &result);
    if (status != NPdfCommandDispatcher::ExitSuccess)
        return status;
    *invocation.out << QString::fromUtf8(QJsonDocument(result).toJson(QJsonDocument::Indented));
    // The generator answers {"catalog": []} when no heading id matched a block's
    // level; there is nothing to bookmark then.
    if (result.value(QStringLiteral("catalog")).toArray().isEmpty()) {
        // The JSON has been printed by now, so a script must look at the exit status to tell an
        // empty catalog from a usable one.
        invocation.error(QStringLiteral("no catalog: catalog result is empty"));
        return NPdfCommandDispatcher::ExitFailed;
    }
    return NPdfCommandDispatcher::ExitSuccess;
}

int NPdfOfflineCommands::apply(const NPdfCommandDispatcher::Invocation& invocation)
{
    if (invocation.arguments.size() != 3) {
        invocation.error(QStringLiteral("apply takes INPUT.pdf, NDC.json and FORMATTING.json"));
        return NPdfCommandDispatcher::ExitUsage;
    }
    const QString input = invocation.arguments.at(0);
    const QString output = invocation.isSet(outputOption) ? invocation.value(outputOption) : defaultOutputPath(input);
    // Only an explicit empty -o value gets here, since the default path is never empty.
    if (output.isEmpty()) {
        invocation.error(QStringLiteral("the output file name is empty"));
        return NPdfCommandDispatcher::ExitUsage;
    }
    // The second comparison works on path names alone, so it also matches a relative and an
    // absolute spelling of one path when no such file exists.
    if (NPdfDocument::isSameFile(input, output)
        || QFileInfo(input).absoluteFilePath() == QFileInfo(output).absoluteFilePath()) {
        invocation.error(QStringLiteral("the output %1 would replace the input; choose another -o").arg(output));
        return NPdfCommandDispatcher::ExitUsage;
    }

    NPdfDocument document;
    QString error;
    if (!document.open(input, &error)) {
        invocation.error(QStringLiteral("cannot read %1: %2").arg(input, error));
        return NPdfCommandDispatcher::ExitFileError;
    }
    // The old outline has to go before saveCatalog appends the new items, so that only those
    // remain.
    if (invocation.isSet(replaceOption) && !document.dropOutline(&error)) {
        invocation.error(QStringLiteral("cannot drop the outline of %1: %2").arg(input, error));
        return NPdfCommandDispatcher::ExitFileError;
    }
    QJsonObject result;
    const int status = generateFrom(invocation, invocation.arguments.at(1), invocation.arguments.at(2), &result);
    if (status != NPdfCommandDispatcher::ExitSuccess)
        return status;

    bool reported = false;
    bool saved = false;
    QString message;
    NPdfAIBMCatalogResultSaver saver;
    // The lambda writes to the locals above by reference. They are declared before the saver and
    // therefore outlive it.
    QObject::connect(&saver, &NPdfAIBMCatalogResultSaver::saveFinished, [&](bool success, const QString& text) {
        reported = true;
        saved = success;
        message = text;
    });
    saver.saveCatalog(&document, result);
    if (document.outline().referenceCount() != 0)
        invocation.note(QStringLiteral("warning: the outline manager was not released"));
    // Without a saveFinished signal the document itself decides: new items in its outline count as
    // success, none as failure with this message.
    if (!reported) {
        saved = document.outline().hasNewItems();
        message = QStringLiteral("no outline item written");
    }
    if (!saved) {
        invocation.error(QStringLiteral("no bookmarks written: %1").arg(message));
        return NPdfCommandDispatcher::ExitFailed;
    }
    // Reached only with bookmarks to write, so none of the earlier failures leaves an output file
    // behind.
    if (!document.save(output, &error)) {
        invocation.error(QStringLiteral("cannot write %1: %2").arg(output, error));
        return NPdfCommandDispatcher::ExitFileError;
    }

    // QMap iterates by ascending key, so the summary lists the levels in order. Two nodes of depth
    // 1 and five of depth 2 give "7 bookmarks added (level 1: 2, level 2: 5)".
    QMap<int, int> perLevel;
    const std::vector<const NPdfOutlineManager::Node*> added = document.outline().newItems();
    for (const NPdfOutlineManager::Node* node : added)
        ++perLevel[NPdfOutlineManager::depthOf(node)];
    QStringList levels;
    for (auto it = perLevel.cbegin(); it != perLevel.cend(); ++it)
        levels << QStringLiteral("level %1: %2").arg(it.key()).arg(it.value());
    // The levels and the output path go in last and in a single arg call, so a percent sign
    // followed by a digit in the file name is not taken for a place marker.
    invocation.note(QStringLiteral("%1 bookmark%2 added (%3), written to %4")
                        .arg(added.size())
                        .arg(added.size() == 1 ? QString() : QStringLiteral("s"))
                        .arg(levels.join(QStringLiteral(", ")), output));
    return NPdfCommandDispatcher::ExitSuccess;
}

int NPdfOfflineCommands::outline(const NPdfCommandDispatcher::Invocation& invocation)
{
    if (invocation.arguments.size() != 1) {
        invocation.error(QStringLiteral("outline takes one FILE.pdf"));
        return NPdfCommandDispatcher::ExitUsage;
    }
    NPdfDocument document;
    QString error;
    const QString path = invocation.arguments.at(0);
    if (!document.open(path, &error)) {
        invocation.error(QStringLiteral("cannot read %1: %2").arg(path, error));
        return NPdfCommandDispatcher::ExitFileError;
    }
    // The reader works on the PDF held by document, which must stay open while it reads.
    NPdfOutlineReader reader(*document.pdf());
    const std::vector<NPdfOutlineReader::Entry> items = reader.read();
    // A document whose reader returns no entries is not an error: the listing is empty, the JSON
    // is an empty array, and the status is still success.
    if (invocation.isSet(jsonOption))
        *invocation.out << QString::fromUtf8(QJsonDocument(outlineJson(items)).toJson(QJsonDocument::Indented));
    else
        *invocation.out << outlineText(items);
    return NPdfCommandDispatcher::ExitSuccess;
}
