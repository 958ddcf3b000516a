/*
 * Carries stop signals from a signal handler to the Qt event loop through a pipe. The handler
 * stores the first signal number in g_pending and writes a byte; the socket notifier wakes
 * onReadable(), which empties the pipe and emits stopRequested. The state is global because a
 * signal handler gets no object pointer, so one pipe and one file table serve the whole process.
 * install() must come before a signal can be caught, and uninstall() puts the former handlers
 * back.
 */
#include "npdfstopsignals.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {
// Everything the handler reads is lock-free atomic: the handler may run on any
// thread, at any point of the code that changes these.
std::atomic<int> g_readFd { -1 };
std::atomic<int> g_writeFd { -1 };
std::atomic<int> g_pending { 0 };
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free integers");
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs lock-free flags");

// Up to one temporary file per running file plus the one being written.
const int kFileSlots = 72;
// Fixed storage lets the handler unlink these paths without allocating or locking, neither of
// which is allowed in a signal handler.
char g_files[kFileSlots][PATH_MAX];
std::atomic<bool> g_fileUsed[kFileSlots];

const int kStopSignals[] = { SIGINT, SIGTERM, SIGHUP };
const int kStopSignalCount = int(sizeof kStopSignals / sizeof kStopSignals[0]);
struct sigaction g_previous[kStopSignalCount];
bool g_caught[kStopSignalCount];

void onSignal(int signalNumber)
{
    // write() may change errno, which the interrupted code could be about to read.
    const int saved = errno;
    // The exchange succeeds just for the first signal: SIGINT turns 0 into 2 and goes on to the
    // pipe. A SIGTERM after that finds 2, removes the registered files and exits with 128 + 15 =
    // 143.
    int expected = 0;
    if (!g_pending.compare_exchange_strong(expected, signalNumber)) {
        // Asked again: the stop has not come through, so do not stand in the way.
        for (int i = 0; i < kFileSlots; ++i) {
            if (g_fileUsed[i].load())
                ::unlink(g_files[i]);
        }
        ::_exit(128 + signalNumber);
    }
    const int fd = g_writeFd.load();
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signalNumber);
        ssize_t written = ::write(fd, &byte, 1);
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

int NPdfStopSignals::pendingSignal()
{
    return g_pending.load();
}

int NPdfStopSignals::addFileToRemove(const QByteArray& path)
{
    // A slot holds PATH_MAX bytes including the closing zero, so the longest path accepted has
    // PATH_MAX - 1.
    if (path.isEmpty() || path.size() >= PATH_MAX)
        return -1;
    for (int i = 0; i < kFileSlots; ++i) {
        if (g_fileUsed[i].load())
            continue;
        std::memcpy(g_files[i], path.constData(), size_t(path.size()) + 1);
        // Set after the copy, so that a signal arriving in between does not make the handler
        // unlink a half-written path.
        g_fileUsed[i].store(true);
        return i;
    }
    return -1;
}

void NPdfStopSignals::removeFileToRemove(int slot)
{
    // The -1 of a failed addFileToRemove() may be passed back here. The slot is freed, but the
    // file itself is not touched.
    if (slot >= 0 && slot < kFileSlots)
        g_fileUsed[slot].store(false);
}

QString NPdfStopSignals::nameOf(int signalNumber)
{
    switch (signalNumber) {
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGHUP:
        return QStringLiteral("SIGHUP");
    default:
        return QStringLiteral("signal %1").arg(signalNumber);
    }
}

QString NPdfStopSignals::reasonFor(int signalNumber)
{
    QString how = QStringLiteral("interrupted");
    if (signalNumber == SIGTERM)
        how = QStringLiteral("terminated");
    else if (signalNumber == SIGHUP)
        how = QStringLiteral("hung up");
    return QStringLiteral("%1 by %2").arg(how, nameOf(signalNumber));
}

bool NPdfStopSignals::install(QString* error)
{
    if (m_installed)
        return true;
    int fds[2];
    // Non-blocking on both ends: the handler cannot hang on a full pipe, and the read loop in
    // onReadable() ends once the pipe is empty.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // The descriptors and the cleared g_pending must be in place before sigaction() below, as a
    // signal may arrive right after it.
    g_readFd.store(fds[0]);
    g_writeFd.store(fds[1]);
    g_pending.store(0);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = &onSignal;
    sigemptyset(&action.sa_mask);
    // Holds back the other stop signals on the thread while the handler runs there.
    for (int signalNumber : kStopSignals)
        sigaddset(&action.sa_mask, signalNumber);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < kStopSignalCount; ++i) {
        // A signal ignored from the start (a background job of a script, nohup)
        // stays ignored, as whoever started the program asked.
        ::sigaction(kStopSignals[i], nullptr, &g_previous[i]);
        g_caught[i] = g_previous[i].sa_handler != SIG_IGN;
        if (g_caught[i])
            ::sigaction(kStopSignals[i], &action, nullptr);
    }
    m_notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &NPdfStopSignals::onReadable);
    m_installed = true;
    return true;
}

void NPdfStopSignals::uninstall()
{
    if (!m_installed)
        return;
    // Former handlers return first, so that signals stop being directed to onSignal() before its
    // pipe goes away. Signals that were ignored at install() were not changed and are skipped.
    for (int i = 0; i < kStopSignalCount; ++i) {
        if (g_caught[i])
            ::sigaction(kStopSignals[i], &g_previous[i], nullptr);
        g_caught[i] = false;
    }
    // The notifier watches the read end, so it has to go before that descriptor is closed.
    delete m_notifier;
    m_notifier = nullptr;
    const int readFd = g_readFd.exchange(-1);
    const int writeFd = g_writeFd.exchange(-1);
    ::close(readFd);
    ::close(writeFd);
    // g_pending keeps its value, so stopPending() still reports the stop afterwards; the next
    // install() clears it.
    m_installed = false;
}

void NPdfStopSignals::onReadable()
{
    unsigned char byte = 0;
    bool seen = false;
    // Unread bytes would make the notifier fire again. The number emitted below comes from
    // g_pending, not from the byte.
    while (::read(g_readFd.load(), &byte, 1) == 1)
        seen = true;
    if (seen)
        emit stopRequested(pendingSignal());
}
