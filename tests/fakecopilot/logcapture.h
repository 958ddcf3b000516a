#ifndef LOGCAPTURE_H
#define LOGCAPTURE_H

#include "nxloggerlite.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// Collects the host logger's lines while it lives, for tests that check log output.
class LogCapture {
public:
    LogCapture()
        : m_id(NxLoggerLite::addHandler([this](const QString& module, const QString& message) {
            m_lines.append(qMakePair(module, message));
        }))
    {
    }
    ~LogCapture() { NxLoggerLite::removeHandler(m_id); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void clear() { m_lines.clear(); }
    QList<QPair<QString, QString>> lines() const { return m_lines; }
    // The messages logged under one module name, in order.
    QStringList messages(const QString& module) const
    {
        QStringList messages;
        for (const auto& line : m_lines) {
            if (line.first == module)
                messages.append(line.second);
        }
        return messages;
    }

private:
    QList<QPair<QString, QString>> m_lines;
    int m_id;
};

#endif
