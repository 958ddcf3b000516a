#ifndef NPDFPROGRESSDISPLAY_H
#define NPDFPROGRESSDISPLAY_H

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdio>

class NPdfRecognitionRun;
class QTimer;

// Shows the main job's progress on stderr: on a terminal one line per running
// file, redrawn in place and fitted to the terminal's width; elsewhere one plain
// line per stage and upload part, so that logs stay readable. Quiet shows
// nothing. Summaries and errors go through here too, on the same stream, so that
// they never land in the middle of a progress line.
class NPdfProgressDisplay : public QObject {
    Q_OBJECT
public:
    enum Mode { Quiet, Plain, Terminal };

    NPdfProgressDisplay(Mode mode, std::FILE* stream, QObject* parent = nullptr);
    ~NPdfProgressDisplay() override;

    // Terminal when the stream is one, Plain otherwise; Quiet when asked.
    static Mode modeFor(std::FILE* stream, bool quiet);
    Mode mode() const { return m_mode; }

    void addRun(NPdfRecognitionRun* run);
    // A line for the user (suppressed when quiet).
    void summary(const QString& line);
    // A line shown whatever the mode.
    void error(const QString& line);
    // Clears the progress lines for good.
    void finish();

    // Columns a text takes on a terminal: wide (East Asian) characters two,
    // combining marks none.
    static int displayWidth(const QString& text);
    // "name: progress" in at most width columns: the name is shortened in its
    // middle first, the progress only when it does not fit alone.
    static QString fitLine(const QString& name, const QString& progress, int width);
    // name in at most width columns, shortened in its middle; empty when fewer
    // than two columns are left.
    static QString shortenName(const QString& name, int width);

private:
    void onProgressed(NPdfRecognitionRun* run, bool stageChanged);
    void redraw();
    void clearLines();
    void writeLine(const QString& line);
    int terminalWidth() const;

    Mode m_mode;
    std::FILE* m_stream;
    QList<QPointer<NPdfRecognitionRun>> m_runs;
    QTimer* m_timer = nullptr;
    QElapsedTimer m_sinceRedraw;
    QHash<int, int> m_partsShown; // run id: upload parts already shown
    int m_linesShown = 0;
};

#endif
