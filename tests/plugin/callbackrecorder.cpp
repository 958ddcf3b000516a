/*
 * Stores an answer before running the optional action and emitting answered, so both find it in
 * results().
 */
#include "callbackrecorder.h"

CallbackRecorder::CallbackRecorder(QObject* parent)
    : QObject(parent)
{
}

void CallbackRecorder::onRecognized(bool ok)
{
    m_results.append(ok);
    if (m_onResult)
        m_onResult(ok);
    emit answered(ok);
}

void CallbackRecorder::onRecognizedText(const QString&)
{
    ++m_textCalls;
}
