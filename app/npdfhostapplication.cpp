#include "npdfhostapplication.h"

#include <QNetworkAccessManager>
#include <QThread>

namespace {
// Module objects sit a few levels below their task; a deeper chain is not ours.
const int kMaxAncestry = 32;
}

NPdfHostApplication::NPdfHostApplication(int& argc, char** argv)
    : QCoreApplication(argc, argv)
{
}

NPdfHostApplication::~NPdfHostApplication() = default;

void NPdfHostApplication::startNetwork()
{
    if (m_networkStarted)
        return;
    m_networkStarted = true;
    // The first access manager of a process sets up what every later one shares (its
    // bearer and proxy machinery); this one goes at once, what it set up stays.
    QNetworkAccessManager warmUp;
    Q_UNUSED(warmUp)
}

NPdfHostApplication* NPdfHostApplication::hostInstance()
{
    return qobject_cast<NPdfHostApplication*>(QCoreApplication::instance());
}

void NPdfHostApplication::addRunObject(QObject* ancestor, int run)
{
    if (!ancestor)
        return;
    m_runObjects.insert(ancestor, run);
    // A later object at the same address must not inherit the run.
    connect(ancestor, &QObject::destroyed, this, [this](QObject* object) { m_runObjects.remove(object); });
}

void NPdfHostApplication::removeRunObject(QObject* ancestor)
{
    m_runObjects.remove(ancestor);
}

int NPdfHostApplication::runOf(QObject* receiver) const
{
    int depth = 0;
    for (QObject* object = receiver; object && depth < kMaxAncestry; object = object->parent(), ++depth) {
        auto found = m_runObjects.constFind(object);
        if (found != m_runObjects.constEnd())
            return found.value();
    }
    return -1;
}

bool NPdfHostApplication::notify(QObject* receiver, QEvent* event)
{
    // Other threads (the network's, the embedded service's) never run module code.
    if (QThread::currentThread() != thread() || m_runObjects.isEmpty())
        return QCoreApplication::notify(receiver, event);
    const int run = runOf(receiver);
    if (run < 0)
        return QCoreApplication::notify(receiver, event);
    RunScope scope(this, run);
    return QCoreApplication::notify(receiver, event);
}

NPdfHostApplication::RunScope::RunScope(NPdfHostApplication* application, int run)
    : m_application(application)
    , m_previous(application ? application->m_currentRun : -1)
{
    if (m_application)
        m_application->m_currentRun = run;
}

NPdfHostApplication::RunScope::~RunScope()
{
    if (m_application)
        m_application->m_currentRun = m_previous;
}
