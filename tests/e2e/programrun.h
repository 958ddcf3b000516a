#ifndef PROGRAMRUN_H
#define PROGRAMRUN_H

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

struct ProgramResult {
    int status = -1; // -1: did not finish, or ended by a signal
    QString out;
    QString err;
};

// Runs pdf-ai-bookmark while the test's own event loop keeps serving (a scripted
// service may live in the test's process). The program is killed if the test
// leaves it running.
class ProgramRun {
public:
    // A whole run on the small test files takes well under a second; the bound is
    // for slow machines under load.
    static const int kTimeoutMs = 120000;

    explicit ProgramRun(const QStringList& arguments,
        const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
        const QString& workingDirectory = QString());
    ~ProgramRun();
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    qint64 pid() const { return m_process.processId(); }
    QProcess& process() { return m_process; }
    QString stderrSoFar();
    // Waits until stderr shows text, or the program ends; false if neither.
    bool waitForStderr(const QString& text, int timeoutMs = kTimeoutMs);
    ProgramResult finish(int timeoutMs = kTimeoutMs);

private:
    QProcess m_process;
    QString m_err;
};

ProgramResult runProgram(const QStringList& arguments,
    const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());

#endif
