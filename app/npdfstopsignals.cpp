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
bool g_caughtInt = false;
bool g_caughtTerm = false;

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
    // A signal ignored from the start (a background job of a script, nohup) stays
    // ignored, as whoever started the program asked.
    auto catchUnlessIgnored = [&action](int signalNumber, struct sigaction* previous, bool* caught) {
        ::sigaction(signalNumber, nullptr, previous);
        *caught = previous->sa_handler != SIG_IGN;
        if (*caught)
            ::sigaction(signalNumber, &action, nullptr);
    };
    catchUnlessIgnored(SIGINT, &g_previousInt, &g_caughtInt);
    catchUnlessIgnored(SIGTERM, &g_previousTerm, &g_caughtTerm);
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &NPdfStopSignals::onReadable);
    m_installed = true;
    return true;
}

void NPdfStopSignals::uninstall()
{
    if (!m_installed)
        return;
    if (g_caughtInt)
        ::sigaction(SIGINT, &g_previousInt, nullptr);
    if (g_caughtTerm)
        ::sigaction(SIGTERM, &g_previousTerm, nullptr);
    g_caughtInt = g_caughtTerm = false;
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
