#ifndef NPDFOFFLINECOMMANDS_H
#define NPDFOFFLINECOMMANDS_H

#include "npdfcommanddispatcher.h"
#include "npdfoutlinereader.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <vector>

// The commands of pdf-ai-bookmark that need no AI service: catalog (the module's
// catalog generator on an ndc document), apply (generator and result saver into a
// new PDF) and outline (a PDF's bookmarks with their destinations).
class NPdfOfflineCommands {
public:
    static void registerCommands(NPdfCommandDispatcher& dispatcher);

    static int catalog(const NPdfCommandDispatcher::Invocation& invocation);
    static int apply(const NPdfCommandDispatcher::Invocation& invocation);
    static int outline(const NPdfCommandDispatcher::Invocation& invocation);

    // INPUT with "-bookmarked" before its ".pdf".
    static QString defaultOutputPath(const QString& input);
    // The formatting data array itself, or the "formatting_data" of an object that
    // holds it (a whole format recognition answer, for example).
    static QJsonArray formattingData(const QJsonDocument& document);
    // One line an item: depth, title, 1-based page, x, y, separated by tabs; "-"
    // for what the destination leaves open.
    static QString outlineText(const std::vector<NPdfOutlineReader::Entry>& items);
    static QJsonArray outlineJson(const std::vector<NPdfOutlineReader::Entry>& items);

private:
    static bool readJson(const NPdfCommandDispatcher::Invocation& invocation, const QString& path,
        QJsonDocument* document);
    // The catalog result, or an empty object with the generator's log line.
    static QJsonObject generate(const QJsonObject& ndc, const QJsonArray& formatting, QString* logLine);
    static int generateFrom(const NPdfCommandDispatcher::Invocation& invocation, const QString& ndcPath,
        const QString& formattingPath, QJsonObject* result);
};

#endif
