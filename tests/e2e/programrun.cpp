/*
 * Starts the program under test in the constructor and collects what it prints and how it ends.
 * Pieces of stderr are added to one growing string, so waitForStderr() and finish() both see it
 * from the first byte. Both waits run the event loop.
 */
#include "programrun.h"

#include <QSignalSpy>
#include <QTest>

ProgramRun::ProgramRun(const QStringList& arguments, const QProcessEnvironment& environment,
    const QString& workingDirectory)
{
    qRegisterMetaType<QProcess::ExitStatus>("QProcess::ExitStatus");
    m_process.setProgram(QStringLiteral(PDF_AI_BOOKMARK_PROGRAM));
    m_process.setArguments(arguments);
    m_process.setProcessEnvironment(environment);
    if (!workingDirectory.isEmpty())
        m_process.setWorkingDirectory(workingDirectory);
    m_process.start();
}

ProgramRun::~ProgramRun()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QString ProgramRun::stderrSoFar()
{
    m_err += QString::fromUtf8(m_process.readAllStandardError());
    return m_err;
}

bool ProgramRun::waitForStderr(const QString& text, int timeoutMs)
{
    // The end of the program stops the wait too, so the text is looked for once more: an end
    // without it gives false.
    return QTest::qWaitFor(
               [&] { return stderrSoFar().contains(text) || m_process.state() == QProcess::NotRunning; }, timeoutMs)
        && stderrSoFar().contains(text);
}

ProgramResult ProgramRun::finish(int timeoutMs)
{
    ProgramResult result;
    if (m_process.state() != QProcess::NotRunning) {
        QSignalSpy finished(&m_process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
        // On a timeout status stays -1 and err holds this note instead of the program's stderr;
        // the destructor kills the program later.
        if (!finished.wait(timeoutMs)) {
            result.err = QStringLiteral("did not finish");
            return result;
        }
    }
    result.status = m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    result.out = QString::fromUtf8(m_process.readAllStandardOutput());
    result.err = stderrSoFar();
    return result;
}

ProgramResult runProgram(const QStringList& arguments, const QProcessEnvironment& environment)
{
    ProgramRun run(arguments, environment);
    return run.finish();
}
