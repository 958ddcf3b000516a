#include "plugin/npdfaibmrecognizemanager.h"

#include "plugin/npdfaibmrecognizetask.h"

#include <QMetaType>

NPdfAIBMRecognizeManager::NPdfAIBMRecognizeManager(QObject* parent)
    : QObject(parent)
{
    // The host passes the document by this type name.
    qRegisterMetaType<INPdfDocument*>("INPdfDocument*");
}

NPdfAIBMRecognizeManager::~NPdfAIBMRecognizeManager()
{
    m_runningTasks.clear();
}

NPdfAIBMRecognizeManager::RunningTaskMap::iterator NPdfAIBMRecognizeManager::findEntry(QObject* callbackObject)
{
    // A run started without a callback object sits under the null key, with a null
    // pointer that matches it, so it can be stopped like any other.
    auto it = m_runningTasks.find(quintptr(callbackObject));
    // An entry left by a destroyed object at the same address is not this object's.
    if (it == m_runningTasks.end() || it->callbackObject.data() != callbackObject)
        return m_runningTasks.end();
    return it;
}

NPdfAIBMRecognizeTask* NPdfAIBMRecognizeManager::runningTask(QObject* callbackObject) const
{
    const auto it = m_runningTasks.constFind(quintptr(callbackObject));
    if (it == m_runningTasks.constEnd() || it->callbackObject.data() != callbackObject)
        return nullptr;
    return it->task.data();
}

void NPdfAIBMRecognizeManager::dropStaleEntries()
{
    // Entries whose task is gone, or whose task has answered and whose callback
    // object is gone too, can never be looked up or finished any more.
    for (auto it = m_runningTasks.begin(); it != m_runningTasks.end();) {
        NPdfAIBMRecognizeTask* task = it->task.data();
        if (!task) {
            it = m_runningTasks.erase(it);
        } else if (!it->callbackObject && task->hasAnswered()) {
            task->deleteLater();
            it = m_runningTasks.erase(it);
        } else {
            ++it;
        }
    }
}

void NPdfAIBMRecognizeManager::recognizeDocument(INPdfDocument* document, QObject* callbackObject, QString methodName)
{
    dropStaleEntries();

    auto* task = new NPdfAIBMRecognizeTask(this);
    connect(task, &NPdfAIBMRecognizeTask::finished, this, &NPdfAIBMRecognizeManager::onFinished);

    RunningTask& entry = m_runningTasks[quintptr(callbackObject)];
    // A task that answered without finishing (a null document) would otherwise
    // live on until the module is unloaded once its entry is overwritten. A task
    // still running keeps running and answers its caller by itself.
    if (NPdfAIBMRecognizeTask* previous = entry.task.data()) {
        if (previous->hasAnswered())
            previous->deleteLater();
    }
    entry.callbackObject = callbackObject;
    entry.task = task;

    // The entry must exist before start: the whole run may end inside it.
    task->start(document, callbackObject, methodName);
}

void NPdfAIBMRecognizeManager::stopRecognize(QObject* callbackObject, QString reason)
{
    const auto it = findEntry(callbackObject);
    if (it == m_runningTasks.end())
        return;
    QPointer<NPdfAIBMRecognizeTask> task = it->task;
    m_runningTasks.erase(it);
    if (task) {
        task->stop(reason);
        if (task)
            task->deleteLater();
    }
}

void NPdfAIBMRecognizeManager::onFinished(QObject* callbackObject)
{
    auto* task = qobject_cast<NPdfAIBMRecognizeTask*>(sender());
    if (!task)
        return;

    // Only the entry that still refers to the finished task goes: a newer run for
    // the same callback object keeps its own.
    auto it = findEntry(callbackObject);
    if (it == m_runningTasks.end() || it->task.data() != task) {
        it = m_runningTasks.begin();
        while (it != m_runningTasks.end() && it->task.data() != task)
            ++it;
    }
    if (it != m_runningTasks.end())
        m_runningTasks.erase(it);
    task->deleteLater();
}
