#ifndef NPDFAIBMRECOGNIZETASK_H
#define NPDFAIBMRECOGNIZETASK_H

#include <QObject>
#include <QPointer>
#include <QString>

class INPdfDocument;
class NPdfAIBMRecognizeHandler;

// One recognition request of the host: remembers whom to answer, runs a handler and
// turns its single result into a direct call of the caller's method.
class NPdfAIBMRecognizeTask : public QObject {
    Q_OBJECT
public:
    explicit NPdfAIBMRecognizeTask(QObject* parent = nullptr);
    ~NPdfAIBMRecognizeTask() override;

    // callbackObject must have a slot or invokable method methodName taking one
    // bool: true once the document's outline was written, false on every failure.
    void start(INPdfDocument* document, QObject* callbackObject, const QString& methodName);
    // Cancels the run; neither calls the callback nor emits finished.
    void stop(const QString& reason);

    // True once the caller was answered, also on the null-document path, which
    // answers without finished.
    bool hasAnswered() const { return m_answered; }
    NPdfAIBMRecognizeHandler* handler() const { return m_handler; }

Q_SIGNALS:
    // After the caller was answered; null when the callback object is gone.
    void finished(QObject* callbackObject);

private Q_SLOTS:
    void onHandleResult(bool ok);

private:
    void invokeCallback(bool ok);

    QPointer<QObject> m_callbackObject;
    QString m_methodName;
    NPdfAIBMRecognizeHandler* m_handler = nullptr;
    bool m_answered = false;
};

#endif
