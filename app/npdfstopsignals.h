#ifndef NPDFSTOPSIGNALS_H
#define NPDFSTOPSIGNALS_H

#include <QByteArray>
#include <QObject>

class QSocketNotifier;

// Turns SIGINT, SIGTERM and SIGHUP into a Qt signal on the event loop, so that a
// stop goes through the module instead of killing the process in the middle of a
// write. The handler only records the signal and writes its number to a pipe,
// which is safe whichever thread the kernel picks; code that cannot wait for the
// event loop (a PDF being written) polls stopPending(). A second signal, once the
// first has been seen, removes the files registered with addFileToRemove and
// ends the process at once. Signals ignored when the program starts stay ignored.
class NPdfStopSignals : public QObject {
    Q_OBJECT
public:
    explicit NPdfStopSignals(QObject* parent = nullptr);
    ~NPdfStopSignals() override;

    bool install(QString* error);
    void uninstall();

    // The first stop signal received, 0 for none; safe from any thread.
    static int pendingSignal();
    static bool stopPending() { return pendingSignal() != 0; }

    // A file that an immediate exit must not leave behind (a temporary file being
    // written). Returns a slot for removeFileToRemove, -1 when all are taken.
    static int addFileToRemove(const QByteArray& path);
    static void removeFileToRemove(int slot);

    // 128 + the signal number, the status a shell reports for it.
    static int exitStatusFor(int signalNumber) { return 128 + signalNumber; }
    static QString nameOf(int signalNumber);
    // "interrupted by SIGINT", "terminated by SIGTERM", "hung up by SIGHUP".
    static QString reasonFor(int signalNumber);

signals:
    void stopRequested(int signalNumber);

private:
    void onReadable();

    QSocketNotifier* m_notifier = nullptr;
    bool m_installed = false;
};

#endif
