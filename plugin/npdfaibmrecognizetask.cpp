/*
 * Turns a handler's single result into a call of the caller's method by name. start() keeps the
 * callback target before anything can fail, then hands the document to a handler it creates on
 * demand. The handler's result returns through onHandleResult(), which answers the caller first
 * and emits finished() second.
 */
#include "plugin/npdfaibmrecognizetask.h"

#include "plugin/npdfaibmrecognizehandler.h"

#include "npdfaibmhostfunctions.h"

#include <QByteArray>
#include <QMetaObject>

NPdfAIBMRecognizeTask::NPdfAIBMRecognizeTask(QObject* parent)
    : QObject(parent)
{
}

NPdfAIBMRecognizeTask::~NPdfAIBMRecognizeTask() = default;

void NPdfAIBMRecognizeTask::start(INPdfDocument* document, QObject* callbackObject, const QString& methodName)
{
    m_callbackObject = callbackObject;
    m_methodName = methodName;

    if (!document) {
        writeLog(QStringLiteral("document object is null"));
        invokeCallback(false);
        return;
    }

    if (!m_handler) {
        m_handler = new NPdfAIBMRecognizeHandler(this);
        connect(m_handler, &NPdfAIBMRecognizeHandler::handleResult, this, &NPdfAIBMRecognizeTask::onHandleResult);
    }
    m_handler->start(document);
}

void NPdfAIBMRecognizeTask::stop(const QString& reason)
{
    if (m_handler)
        m_handler->stop(reason);
}

void NPdfAIBMRecognizeTask::onHandleResult(bool ok)
{
    invokeCallback(ok);
    emit finished(m_callbackObject.data());
}

void NPdfAIBMRecognizeTask::invokeCallback(bool ok)
{
    // Set before the target is looked at, so a task whose callback object has died still counts as
    // answered.
    m_answered = true;
    QObject* callbackObject = m_callbackObject.data();
    if (!callbackObject)
        return;
    const QByteArray method = m_methodName.toUtf8();
    // A missing method or one with other parameters is the caller's affair: nothing
    // is called and the run ends as usual.
    QMetaObject::invokeMethod(callbackObject, method.constData(), Qt::DirectConnection, Q_ARG(bool, ok));
}
