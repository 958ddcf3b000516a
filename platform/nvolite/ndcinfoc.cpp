/*
 * Collects usage events in memory and, when a path is set, also appends each to a file as one line
 * of JSON. enable creates the current sink or reuses it; instance gives null before that and after
 * disable, so callers test the pointer before posting. Each sink's mutex guards its path and event
 * list.
 */
#include "ndcinfoc.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>

namespace {
NDcInfoC*& currentSink()
{
    static NDcInfoC* sink = nullptr;
    return sink;
}
}

NDcInfoC* NDcInfoC::instance()
{
    return currentSink();
}

NDcInfoC* NDcInfoC::enable(const QString& jsonLinesPath)
{
    NDcInfoC*& sink = currentSink();
    if (!sink)
        sink = new NDcInfoC; // kept for the process: libraries may post late
    QMutexLocker lock(&sink->m_mutex);
    sink->m_path = jsonLinesPath;
    if (!jsonLinesPath.isEmpty()) {
        QFile file(jsonLinesPath);
        // Truncating here means the file holds only events posted after the latest enable.
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    }
    return sink;
}

void NDcInfoC::disable()
{
    currentSink() = nullptr; // the object stays for callers that still hold it
}

void NDcInfoC::postGeneralEvent(const QString& eventName, const QHash<QString, QString>& fields,
    unsigned int, unsigned int, NDcProbability, bool)
{
    QMutexLocker lock(&m_mutex);
    m_events.append(Event { eventName, fields });
    // The event is in memory by now, so an empty path or a failed open costs only the file line.
    if (m_path.isEmpty())
        return;
    QJsonObject fieldObject;
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        fieldObject.insert(it.key(), it.value());
    QJsonObject line;
    line.insert(QStringLiteral("event"), eventName);
    line.insert(QStringLiteral("fields"), fieldObject);
    QFile file(m_path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
}

QList<NDcInfoC::Event> NDcInfoC::events() const
{
    QMutexLocker lock(&m_mutex);
    return m_events;
}

void NDcInfoC::clearEvents()
{
    QMutexLocker lock(&m_mutex);
    m_events.clear();
}
