#include "npdfprogressdisplay.h"

#include "npdfrecognitionrun.h"

#include <QFileInfo>
#include <QStringList>
#include <QTimer>

#include <sys/ioctl.h>
#include <unistd.h>

namespace {
// Often enough for a moving byte count, seldom enough not to cost anything.
const int kRedrawIntervalMs = 200;

void writeLine(std::FILE* stream, const QString& line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}
}

NPdfProgressDisplay::NPdfProgressDisplay(Mode mode, std::FILE* progress, std::FILE* summary, QObject* parent)
    : QObject(parent)
    , m_mode(mode)
    , m_progress(progress)
    , m_summary(summary)
{
    if (m_mode == Terminal) {
        m_timer = new QTimer(this);
        m_timer->setInterval(kRedrawIntervalMs);
        connect(m_timer, &QTimer::timeout, this, &NPdfProgressDisplay::redraw);
    }
}

NPdfProgressDisplay::~NPdfProgressDisplay()
{
    finish();
}

NPdfProgressDisplay::Mode NPdfProgressDisplay::modeFor(std::FILE* stream, bool quiet)
{
    if (quiet)
        return Quiet;
    const char* term = ::getenv("TERM");
    const bool dumb = term && qstrcmp(term, "dumb") == 0;
    return ::isatty(::fileno(stream)) && !dumb ? Terminal : Plain;
}

QString NPdfProgressDisplay::nameOf(const NPdfRecognitionRun* run)
{
    return run->input();
}

void NPdfProgressDisplay::addRun(NPdfRecognitionRun* run)
{
    m_runs.append(run);
    connect(run, &NPdfRecognitionRun::progressed, this,
        [this, run](bool stageChanged) { onProgressed(run, stageChanged); });
}

void NPdfProgressDisplay::onProgressed(NPdfRecognitionRun* run, bool stageChanged)
{
    switch (m_mode) {
    case Quiet:
        return;
    case Plain:
        // Byte counts within a part would flood a log; parts and stages do not.
        if (!stageChanged) {
            if (run->stage() != NPdfRecognitionRun::Upload || run->partsSent() <= m_partsShown.value(run->id()))
                return;
            m_partsShown.insert(run->id(), run->partsSent());
        }
        writeLine(m_progress,
            QStringLiteral("%1: %2").arg(nameOf(run), stageChanged ? run->stageStartText() : run->progressText()));
        return;
    case Terminal:
        if (!m_timer->isActive())
            m_timer->start();
        if (stageChanged)
            redraw();
        return;
    }
}

int NPdfProgressDisplay::terminalWidth() const
{
    struct winsize size;
    if (::ioctl(::fileno(m_progress), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

void NPdfProgressDisplay::clearLine()
{
    if (!m_lineShown)
        return;
    std::fputs("\r\033[K", m_progress);
    std::fflush(m_progress);
    m_lineShown = false;
}

void NPdfProgressDisplay::redraw()
{
    if (m_mode != Terminal)
        return;
    QStringList parts;
    for (const QPointer<NPdfRecognitionRun>& run : qAsConst(m_runs)) {
        if (run && run->isActive())
            parts << QStringLiteral("%1: %2").arg(QFileInfo(nameOf(run)).fileName(), run->progressText());
    }
    if (parts.isEmpty()) {
        clearLine();
        m_timer->stop();
        return;
    }
    QString line = parts.join(QStringLiteral(" | "));
    // A line that wraps could no longer be redrawn in place.
    const int width = terminalWidth() - 1;
    if (line.size() > width)
        line = line.left(qMax(0, width - 3)) + QStringLiteral("...");
    const QByteArray bytes = "\r\033[K" + line.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), m_progress);
    std::fflush(m_progress);
    m_lineShown = true;
}

void NPdfProgressDisplay::summary(const QString& line)
{
    if (m_mode == Quiet)
        return;
    clearLine();
    writeLine(m_summary, line);
    redraw();
}

void NPdfProgressDisplay::error(const QString& line)
{
    clearLine();
    writeLine(stderr, line);
    redraw();
}

void NPdfProgressDisplay::finish()
{
    if (m_timer)
        m_timer->stop();
    clearLine();
}
