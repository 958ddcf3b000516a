#ifndef NPDFSTOPSIGNALS_H
#define NPDFSTOPSIGNALS_H

#include <QObject>

class QSocketNotifier;

// Turns SIGINT and SIGTERM into a Qt signal on the event loop, so that a Ctrl-C
// stops the recognitions through the module instead of killing the process in the
// middle of a write. The handler only writes the signal number to a pipe, which is
// safe whichever thread the kernel picks. A second signal, once the first has
// been seen, ends the program the usual way. Signals ignored when the program
// starts stay ignored.
class NPdfStopSignals : public QObject {
    Q_OBJECT
public:
    explicit NPdfStopSignals(QObject* parent = nullptr);
    ~NPdfStopSignals() override;

    bool install(QString* error);
    void uninstall();

    // 128 + the signal number, the status a shell reports for it.
    static int exitStatusFor(int signalNumber) { return 128 + signalNumber; }
    static QString nameOf(int signalNumber);

signals:
    void stopRequested(int signalNumber);

private:
    void onReadable();

    QSocketNotifier* m_notifier = nullptr;
    bool m_installed = false;
    bool m_seen = false;
};

#endif
