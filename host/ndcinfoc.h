#ifndef NDCINFOC_H
#define NDCINFOC_H

#include "nvoliteglobal.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>

// Sampling class of a usage event.
enum NDcProbability {
    NDcProbability_None = 0,
    NDcProbability_Always = 1,
    NDcProbability_Sampled = 2,
};

// The host's usage-event sink. instance() is null until the host program
// enables it; events then go to a JSON-lines file (one
// {"event": NAME, "fields": {...}} object a line) and are kept for read-back.
class NVOLITE_EXPORT NDcInfoC {
public:
    struct Event {
        QString name;
        QHash<QString, QString> fields;
    };

    static NDcInfoC* instance();

    void postGeneralEvent(const QString& eventName, const QHash<QString, QString>& fields,
        unsigned int flags, unsigned int reserved, NDcProbability probability, bool immediate);

    // Host side and tests.
    static NDcInfoC* enable(const QString& jsonLinesPath = QString());
    static void disable();
    QList<Event> events() const;
    void clearEvents();

private:
    NDcInfoC() = default;
    QString m_path;
    QList<Event> m_events;
    mutable QMutex m_mutex;
};

#endif
