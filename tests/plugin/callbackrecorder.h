#ifndef CALLBACKRECORDER_H
#define CALLBACKRECORDER_H

#include <QList>
#include <QObject>
#include <functional>

// Plays the host's callback object: records every answer it gets, and can run an
// action from inside the answer (as a host that starts the next run would).
class CallbackRecorder : public QObject {
    Q_OBJECT
public:
    explicit CallbackRecorder(QObject* parent = nullptr);

    QList<bool> results() const { return m_results; }
    int textCalls() const { return m_textCalls; }
    void setOnResult(std::function<void(bool)> action) { m_onResult = std::move(action); }

public Q_SLOTS:
    void onRecognized(bool ok);
    // Same name stem, other parameter type: must never be called by the module.
    void onRecognizedText(const QString& text);

Q_SIGNALS:
    void answered(bool ok);

private:
    QList<bool> m_results;
    int m_textCalls = 0;
    std::function<void(bool)> m_onResult;
};

#endif
