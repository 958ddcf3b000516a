#include "npdfstopsignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {
int g_pipe[2] = { -1, -1 };
struct sigaction g_previousInt;
struct sigaction g_previousTerm;

void onSignal(int signalNumber)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    if (g_pipe[1] >= 0) {
        ssize_t written = ::write(g_pipe[1], &byte, 1);
        (void)written;
    }
    errno = saved;
}
}

NPdfStopSignals::NPdfStopSignals(QObject* parent)
    : QObject(parent)
{
}

NPdfStopSignals::~NPdfStopSignals()
{
    uninstall();
}

QString NPdfStopSignals::nameOf(int signalNumber)
{
    switch (signalNumber) {
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    default:
        return QStringLiteral("signal %1").arg(signalNumber);
    }
}

bool NPdfStopSignals::install(QString* error)
{
    if (m_installed)
        return true;
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        g_pipe[0] = g_pipe[1] = -1;
        return false;
    }
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = &onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &g_previousInt);
    ::sigaction(SIGTERM, &action, &g_previousTerm);
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &NPdfStopSignals::onReadable);
    m_installed = true;
    return true;
}

void NPdfStopSignals::uninstall()
{
    if (!m_installed)
        return;
    ::sigaction(SIGINT, &g_previousInt, nullptr);
    ::sigaction(SIGTERM, &g_previousTerm, nullptr);
    delete m_notifier;
    m_notifier = nullptr;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
    m_installed = false;
}

void NPdfStopSignals::onReadable()
{
    unsigned char byte = 0;
    while (::read(g_pipe[0], &byte, 1) == 1) {
        const int signalNumber = byte;
        if (m_seen) {
            // Asked twice: the stop has not come through, so do not stand in the way.
            ::signal(signalNumber, SIG_DFL);
            ::raise(signalNumber);
            continue;
        }
        m_seen = true;
        emit stopRequested(signalNumber);
    }
}
