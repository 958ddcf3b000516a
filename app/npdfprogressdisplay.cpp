#include "npdfprogressdisplay.h"

#include "npdfrecognitionrun.h"

#include <QFileInfo>
#include <QStringList>
#include <QTimer>
#include <QVector>

#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <wchar.h>

namespace {
// Often enough for a moving byte count, seldom enough not to cost anything.
const int kRedrawIntervalMs = 200;
const QString kEllipsis = QStringLiteral("\u2026");

// wcwidth() in a UTF-8 locale of its own, whatever the process's locale is.
int charWidth(uint codePoint)
{
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
    if (codePoint < 0x20 || codePoint == 0x7f)
        return 0;
    if (!utf8)
        return 1;
    const locale_t previous = ::uselocale(utf8);
    const int width = ::wcwidth(wchar_t(codePoint));
    ::uselocale(previous);
    return width < 0 ? 1 : width;
}

// The longest head of text within width columns.
QString headWithin(const QString& text, int width)
{
    const QVector<uint> points = text.toUcs4();
    int used = 0;
    QVector<uint> kept;
    for (uint point : points) {
        const int w = charWidth(point);
        if (used + w > width)
            break;
        used += w;
        kept.append(point);
    }
    return QString::fromUcs4(kept.constData(), kept.size());
}

// The longest tail of text within width columns.
QString tailWithin(const QString& text, int width)
{
    const QVector<uint> points = text.toUcs4();
    int used = 0;
    int first = points.size();
    while (first > 0) {
        const int w = charWidth(points.at(first - 1));
        if (used + w > width)
            break;
        used += w;
        --first;
    }
    return QString::fromUcs4(points.constData() + first, points.size() - first);
}
}

NPdfProgressDisplay::NPdfProgressDisplay(Mode mode, std::FILE* stream, QObject* parent)
    : QObject(parent)
    , m_mode(mode)
    , m_stream(stream)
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

int NPdfProgressDisplay::displayWidth(const QString& text)
{
    int width = 0;
    for (uint point : text.toUcs4())
        width += charWidth(point);
    return width;
}

QString NPdfProgressDisplay::shortenName(const QString& name, int width)
{
    if (displayWidth(name) <= width)
        return name;
    if (width < 2)
        return QString();
    // The head and the tail of the name stay, with its extension whole where
    // there is room for it: that is where names of one series differ.
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    const QString suffix = dot > 0 && name.size() - dot <= 8 ? name.mid(dot) : QString();
    const QString stem = name.left(name.size() - suffix.size());
    const int stemRoom = width - displayWidth(suffix) - displayWidth(kEllipsis);
    if (!suffix.isEmpty() && stemRoom >= 2) {
        const int head = (stemRoom + 1) / 2;
        return headWithin(stem, head) + kEllipsis + tailWithin(stem, stemRoom - head) + suffix;
    }
    return headWithin(name, width - displayWidth(kEllipsis)) + kEllipsis;
}

QString NPdfProgressDisplay::fitLine(const QString& name, const QString& progress, int width)
{
    const QString separator = QStringLiteral(": ");
    // The figures matter more than the whole name.
    const QString shortName = shortenName(name, width - displayWidth(separator) - displayWidth(progress));
    if (!shortName.isEmpty())
        return shortName + separator + progress;
    // Not even the figures fit: a few columns of the name, then as much of them
    // as there is room for.
    const int kNameColumns = 5;
    return headWithin(shortenName(name, kNameColumns) + separator + progress, width);
}

void NPdfProgressDisplay::addRun(NPdfRecognitionRun* run)
{
    m_runs.append(run);
    connect(run, &NPdfRecognitionRun::progressed, this,
        [this, run](bool stageChanged) { onProgressed(run, stageChanged); });
}

void NPdfProgressDisplay::writeLine(const QString& line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), m_stream);
    std::fflush(m_stream);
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
        writeLine(QStringLiteral("%1: %2").arg(run->input(), stageChanged ? run->stageStartText() : run->progressText()));
        return;
    case Terminal:
        if (!m_timer->isActive())
            m_timer->start();
        // A file being written keeps the event loop from the timer; its reports
        // redraw directly.
        if (stageChanged || !m_sinceRedraw.isValid() || m_sinceRedraw.elapsed() >= kRedrawIntervalMs)
            redraw();
        return;
    }
}

int NPdfProgressDisplay::terminalWidth() const
{
    struct winsize size;
    if (::ioctl(::fileno(m_stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    const int columns = qEnvironmentVariableIntValue("COLUMNS");
    return columns > 0 ? columns : 80;
}

void NPdfProgressDisplay::clearLines()
{
    if (m_linesShown == 0)
        return;
    QByteArray bytes;
    if (m_linesShown > 1)
        bytes += "\033[" + QByteArray::number(m_linesShown - 1) + 'A';
    bytes += "\r\033[J";
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), m_stream);
    std::fflush(m_stream);
    m_linesShown = 0;
}

void NPdfProgressDisplay::redraw()
{
    if (m_mode != Terminal)
        return;
    m_sinceRedraw.start();
    // A line that wraps could no longer be redrawn in place.
    const int width = qMax(1, terminalWidth() - 1);
    QStringList lines;
    for (const QPointer<NPdfRecognitionRun>& run : qAsConst(m_runs)) {
        if (run && run->isActive())
            lines << fitLine(QFileInfo(run->input()).fileName(), run->progressText(true), width);
    }
    if (lines.isEmpty()) {
        clearLines();
        m_timer->stop();
        return;
    }
    // Back to the first line shown, each line anew, and whatever was below gone.
    QByteArray bytes;
    if (m_linesShown > 1)
        bytes += "\033[" + QByteArray::number(m_linesShown - 1) + 'A';
    for (int i = 0; i < lines.size(); ++i)
        bytes += (i > 0 ? "\n" : "") + QByteArray("\r\033[K") + lines.at(i).toUtf8();
    bytes += "\033[J";
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), m_stream);
    std::fflush(m_stream);
    m_linesShown = lines.size();
}

void NPdfProgressDisplay::summary(const QString& line)
{
    if (m_mode == Quiet)
        return;
    clearLines();
    writeLine(line);
    redraw();
}

void NPdfProgressDisplay::error(const QString& line)
{
    clearLines();
    writeLine(line);
    redraw();
}

void NPdfProgressDisplay::finish()
{
    if (m_timer)
        m_timer->stop();
    clearLines();
}
