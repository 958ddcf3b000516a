#ifndef NPDFAIBMRECOGNIZEMANAGER_H
#define NPDFAIBMRECOGNIZEMANAGER_H

#include "inpdfdocument.h"

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtGlobal>

class NPdfAIBMRecognizeTask;

// The object the host sees: starts and stops recognitions, invoked by name through
// the meta-object system, and keeps one running task per callback object.
class NPdfAIBMRecognizeManager : public QObject {
    Q_OBJECT
public:
    explicit NPdfAIBMRecognizeManager(QObject* parent = nullptr);
    // Answers nobody: the tasks still alive are deleted as children.
    ~NPdfAIBMRecognizeManager() override;

    // The result reaches callbackObject's method methodName(bool) later, or before
    // this returns when the run fails at once.
    Q_INVOKABLE void recognizeDocument(INPdfDocument* document, QObject* callbackObject, QString methodName);
    // Cancels the recognition registered for callbackObject; never calls back.
    Q_INVOKABLE void stopRecognize(QObject* callbackObject, QString reason);

    // The task registered for callbackObject, or null.
    NPdfAIBMRecognizeTask* runningTask(QObject* callbackObject) const;
    int runningTaskCount() const { return m_runningTasks.size(); }

private Q_SLOTS:
    void onFinished(QObject* callbackObject);

private:
    // Keyed by the callback object's address, which stays the same while the entry
    // lives; the guarded pointer beside it tells whether the key still stands for
    // a live object (an address may be reused once the object is gone).
    struct RunningTask {
        QPointer<QObject> callbackObject;
        QPointer<NPdfAIBMRecognizeTask> task;
    };
    using RunningTaskMap = QMap<quintptr, RunningTask>;

    RunningTaskMap::iterator findEntry(QObject* callbackObject);
    void dropStaleEntries();

    RunningTaskMap m_runningTasks;
};

#endif
